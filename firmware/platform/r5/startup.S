/* Reset and exception entry of the Cortex-R5. The image is loaded into
 * memory by remoteproc, so there is nothing to copy: set up the mode stacks,
 * turn the FPU on in IEEE mode (no flush-to-zero, no default NaN, so that
 * subnormals compute as in the host builds), clear .bss, run constructors,
 * enter main. */
    .syntax unified
    .arm

    .section .vectors, "ax"
    .global _vector_table
_vector_table:
    ldr pc, =_reset
    ldr pc, =_undef_handler
    ldr pc, =_svc_handler
    ldr pc, =_prefetch_abort_handler
    ldr pc, =_data_abort_handler
    nop
    ldr pc, =r5_irq_entry
    ldr pc, =_fiq_handler

    .text
    .global _reset
_reset:
    cpsid if
    cps #0x12               /* IRQ */
    ldr sp, =__irq_stack_top
    cps #0x11               /* FIQ */
    ldr sp, =__fiq_stack_top
    cps #0x17               /* abort */
    ldr sp, =__abt_stack_top
    cps #0x1b               /* undefined */
    ldr sp, =__und_stack_top
    cps #0x1f               /* system: the main loop runs here */
    ldr sp, =__sys_stack_top
    cps #0x13               /* supervisor */
    ldr sp, =__svc_stack_top
    cps #0x1f

    /* FPU: full access to cp10/cp11, then enable, FPSCR all zero. */
    mrc p15, 0, r0, c1, c0, 2
    orr r0, r0, #(0xf << 20)
    mcr p15, 0, r0, c1, c0, 2
    isb
    mov r0, #0x40000000
    vmsr fpexc, r0
    mov r0, #0
    vmsr fpscr, r0

    ldr r0, =__bss_start__
    ldr r1, =__bss_end__
    mov r2, #0
1:  cmp r0, r1
    strlo r2, [r0], #4
    blo 1b

    bl __libc_init_array
    bl main
2:  wfi
    b 2b

    .weak _undef_handler, _svc_handler, _prefetch_abort_handler, _data_abort_handler, _fiq_handler, r5_irq_entry
_undef_handler:
_svc_handler:
_prefetch_abort_handler:
_data_abort_handler:
_fiq_handler:
r5_irq_entry:
    b .

    /* newlib's __libc_init_array calls these; constructors come from .init_array. */
    .global _init, _fini
_init:
_fini:
    bx lr
