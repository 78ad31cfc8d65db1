lumivant_fuzz_target(wire_records LIBS wire)
