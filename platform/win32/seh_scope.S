/* nol_seh_scope: calls fn(context) inside an x64 structured-exception scope.
 *
 *   uint32_t nol_seh_scope(void (*fn)(void *), void *context, struct nol_seh_record *record);
 *
 * Returns 0 when fn returned, 1 when nol_seh_filter (guard.cpp) took an exception raised inside
 * it; the filter writes the exception's code into *record. The unwind data is what a compiler
 * emits for __try/__except: one scope record for __C_specific_handler, which runs the filter and,
 * when it accepts, unwinds the frames above with RtlUnwindEx and resumes at .Lnol_caught with rsp
 * as it was in the body. The filter finds *record through the slot above the 32-byte shadow area
 * (frame + 32), frame being the establisher frame, rsp after the prologue. The code is not taken
 * from rax at .Lnol_caught: Windows passes it there, Wine does not. Written in assembly so that
 * no compiler state is live across the jump back. */
    .text
    .p2align 4
    .globl  nol_seh_scope
    .def    nol_seh_scope; .scl 2; .type 32; .endef
    .seh_proc nol_seh_scope
nol_seh_scope:
    subq    $40, %rsp               /* shadow area + the record slot; rsp 16-byte aligned */
    .seh_stackalloc 40
    .seh_endprologue
    movq    %r8, 32(%rsp)           /* record, for the filter */
    movq    %rcx, %rax              /* fn */
    movq    %rdx, %rcx              /* context: fn's first argument */
.Lnol_body:
    call    *%rax
    nop                             /* keeps the return address inside the scope */
.Lnol_body_end:
    xorl    %eax, %eax
    addq    $40, %rsp
    ret
.Lnol_caught:
    movl    $1, %eax
    addq    $40, %rsp
    ret
    .seh_handler __C_specific_handler, @except
    .seh_handlerdata
    .long   1                       /* scope records */
    .rva    .Lnol_body, .Lnol_body_end, nol_seh_filter, .Lnol_caught
    .text
    .seh_endproc
