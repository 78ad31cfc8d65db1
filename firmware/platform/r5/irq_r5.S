/* IRQ exception entry and the nested call of the interrupt controller
 * wrapper. The entry saves the interrupted state on the IRQ stack and calls
 * the installed handler in IRQ mode with IRQs masked; the handler lets a
 * source's own handler run in system mode with IRQs enabled, so that
 * higher-priority sources can preempt it. */
    .syntax unified
    .arm
    .text

    .global r5_irq_entry
    .type r5_irq_entry, %function
r5_irq_entry:
    sub lr, lr, #4
    srsdb sp!, #0x12            /* LR_irq and SPSR_irq onto the IRQ stack */
    push {r0-r3, r12}
    vmrs r0, fpscr
    push {r0}
    vpush {d0-d7}
    mov r1, sp                  /* keep the stack 8-byte aligned for C */
    and r1, r1, #4
    sub sp, sp, r1
    push {r1, lr}
    ldr r2, =r5_irq_vector
    ldr r0, [r2, #4]
    ldr r3, [r2]
    cmp r3, #0
    blxne r3
    pop {r1, lr}
    add sp, sp, r1
    vpop {d0-d7}
    pop {r0}
    vmsr fpscr, r0
    pop {r0-r3, r12}
    rfeia sp!
    .size r5_irq_entry, . - r5_irq_entry

/* void r5_nested_call(fn, arg), called in IRQ mode. */
    .global r5_nested_call
    .type r5_nested_call, %function
r5_nested_call:
    push {r4, r5, r6, lr}       /* IRQ stack */
    mrs r4, spsr                /* a nested IRQ overwrites SPSR_irq */
    mov r5, r0
    mov r0, r1
    cps #0x1f                   /* system mode, IRQs still masked */
    mov r6, sp
    bic sp, sp, #7
    push {r6, lr}               /* the interrupted code's SP and LR */
    cpsie i
    blx r5
    cpsid i
    pop {r6, lr}
    mov sp, r6
    cps #0x12
    msr spsr_cxsf, r4
    pop {r4, r5, r6, pc}
    .size r5_nested_call, . - r5_nested_call
