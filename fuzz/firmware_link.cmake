lumivant_fuzz_target(firmware_link LIBS fw_src fw_platform fw_config)
# Linux closing the link ends the firmware; the target ends the input instead.
target_link_options(fuzz_firmware_link PRIVATE -Wl,--wrap=_Z12product_exitv)
