#pragma once
// Everything of the firmware link's wire format.
#include "wire/bytes.h"
#include "wire/catalogue.h"
#include "wire/records.h"
#include "wire/rpmsg.h"
#include "wire/settings.h"
