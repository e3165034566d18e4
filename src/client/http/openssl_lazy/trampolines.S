/* Entry points for the OpenSSL functions of symbols.inc (x86-64, System V ABI).

   Each function jumps through a slot of its own. A slot starts out pointing at the function's
   resolver stub, which hands the slot to quillo_openssl_resolve (loader.cpp): that loads the
   library on first use, looks the function up and stores its address in the slot, and the stub
   then jumps to it with the caller's arguments untouched. Every later call costs one indirect
   jump. So a run that never speaks TLS never maps libssl or libcrypto at all. */

#define QUILLO_LAZY_SSL(name) quillo_lazy_entry name, 0
#define QUILLO_LAZY_CRYPTO(name) quillo_lazy_entry name, 1

/* A slot is three words, read by loader.cpp as struct LazySlot: the current target, the
   function's name and the library it comes from. All slots lie in one section, so that the
   loader can walk them between the linker's __start_ and __stop_ symbols of that section. */
.macro quillo_lazy_entry name, library
	.pushsection quillo_openssl_slots,"aw",@progbits
	.balign 8
.Lslot_\name:
	.quad .Lresolve_\name
	.quad .Lname_\name
	.quad \library
	.popsection

	.pushsection .rodata.str1.1,"aMS",@progbits,1
.Lname_\name:
	.asciz "\name"
	.popsection

	.text
	.globl \name
	.hidden \name
	.type \name, @function
	.balign 16
\name:
	jmp *.Lslot_\name(%rip)
.Lresolve_\name:
	leaq .Lslot_\name(%rip), %r11
	jmp quillo_openssl_trampoline
	.size \name, .-\name
.endm

/* Saves every register that can carry an argument (rax holds the vector register count of a
   variadic call), asks the loader for the target of the slot in r11, restores the registers
   and jumps to the target as if it had been called directly. */
	.text
	.balign 16
	.type quillo_openssl_trampoline, @function
quillo_openssl_trampoline:
	.cfi_startproc
	pushq %rbp
	.cfi_def_cfa_offset 16
	.cfi_offset %rbp, -16
	movq %rsp, %rbp
	.cfi_def_cfa_register %rbp
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %r8
	pushq %r9
	pushq %rax
	subq $136, %rsp        /* eight vector registers and 8 bytes that align the call */
	movaps %xmm0, 0(%rsp)
	movaps %xmm1, 16(%rsp)
	movaps %xmm2, 32(%rsp)
	movaps %xmm3, 48(%rsp)
	movaps %xmm4, 64(%rsp)
	movaps %xmm5, 80(%rsp)
	movaps %xmm6, 96(%rsp)
	movaps %xmm7, 112(%rsp)
	movq %r11, %rdi
	call quillo_openssl_resolve
	movq %rax, %r11
	movaps 0(%rsp), %xmm0
	movaps 16(%rsp), %xmm1
	movaps 32(%rsp), %xmm2
	movaps 48(%rsp), %xmm3
	movaps 64(%rsp), %xmm4
	movaps 80(%rsp), %xmm5
	movaps 96(%rsp), %xmm6
	movaps 112(%rsp), %xmm7
	addq $136, %rsp
	popq %rax
	popq %r9
	popq %r8
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	popq %rbp
	.cfi_def_cfa %rsp, 8
	jmp *%r11
	.cfi_endproc
	.size quillo_openssl_trampoline, .-quillo_openssl_trampoline

#include "symbols.inc"

	.section .note.GNU-stack,"",@progbits
