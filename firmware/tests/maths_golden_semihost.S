/* Entry of the semihosted bare-metal golden run: the FPU on in IEEE mode (no
 * flush-to-zero, no default NaN), as the firmware's own start-up leaves it,
 * then newlib's semihosting start-up, which sets up the stack and heap and
 * runs main. */
    .syntax unified
    .arm
    .section .text.maths_semihost_reset, "ax"
    .global maths_semihost_reset
maths_semihost_reset:
    mrc p15, 0, r0, c1, c0, 2
    orr r0, r0, #(0xf << 20)
    mcr p15, 0, r0, c1, c0, 2
    isb
    mov r0, #0x40000000
    vmsr fpexc, r0
    mov r0, #0
    vmsr fpscr, r0
    ldr r0, =_start
    bx r0
