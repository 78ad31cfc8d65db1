# Replies into the control-socket clients' framing library.
lumivant_fuzz_target(ctrl_client_replies LIBS dkx_ctrlclient)
