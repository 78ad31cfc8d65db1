lumivant_fuzz_target(bus_frames LIBS vqe_bus)
