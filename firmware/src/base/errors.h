#pragma once
// The firmware's error numbers. Functions return 0 or the negated value.
// They are the firmware's own: newlib on the core and the host C library
// disagree on several (EMSGSIZE, ENOTRECOVERABLE), so never use <cerrno> here.

constexpr int FW_EPERM = 1;
constexpr int FW_EIO = 5;
constexpr int FW_ENXIO = 6;           // I2C write sent fewer bytes
constexpr int FW_EAGAIN = 11;
constexpr int FW_ENOMEM = 12;         // also: an index outside a table
constexpr int FW_EACCES = 13;         // platform driver cannot be set up or started
constexpr int FW_EFAULT = 14;
constexpr int FW_EBUSY = 16;
constexpr int FW_ENODEV = 19;
constexpr int FW_EINVAL = 22;
constexpr int FW_ENOSPC = 28;         // all interrupt lines registered
constexpr int FW_ERANGE = 34;
constexpr int FW_EMSGSIZE = 90;
constexpr int FW_EOPNOTSUPP = 95;
constexpr int FW_EOVERFLOW = 139;     // converted colour matrix leaves 16 bits
constexpr int FW_ENOTRECOVERABLE = 141; // driver object used before set-up
constexpr int FW_ELINK_UNBOUND = 2007;  // RPMsg endpoint not bound
