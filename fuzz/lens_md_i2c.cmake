lumivant_fuzz_target(lens_md_i2c LIBS fw_src fw_platform fw_config)
