# tovrin_lazy_library(TARGET <target> NAME <id> SONAME <soname> SYMBOLS <symbol>...)
#   Gives <target> its own hidden definitions of SYMBOLS, functions of the C library SONAME, so
#   that the library is opened at the first call of one of them rather than when <target> is
#   loaded. Take the library out of <target>'s link then (its headers stay). <id>, a C
#   identifier, names the generated lazy_<id>.S. Functions only: a variable of the library
#   cannot be reached through a stub. x86-64 only.

# The stubs are assembly; the language has to be enabled in a directory above every user.
enable_language(ASM)
cmake_path(SET TOVRIN_LAZY_RUNTIME NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../base/lazy/lazy_library.cpp")

# Every stub jumps through its slot. A slot starts at the stub's entry, which pushes the
# stub's index for the library's resolver; the runtime finds the function and patches the slot.
set(TOVRIN_LAZY_TEMPLATE [=[
/* Lazy stubs for <SONAME>, written by tovrin_lazy_library(); do not edit. */
    .section .note.GNU-stack,"",@progbits

    .text
<STUBS>
    .balign 16
    .type <P>_entries, @function
<P>_entries:
    .cfi_startproc
<ENTRIES>    .cfi_endproc
    .size <P>_entries, .-<P>_entries

/* Keeps every argument register (rax: the vector count of a variadic call, r10: a static
   chain) across the runtime call, then jumps to the function with the stack exactly as the
   caller left it, so stack arguments and the return address are still in place. */
    .balign 16
    .type <P>_resolve, @function
<P>_resolve:
    .cfi_startproc
    .cfi_adjust_cfa_offset 8
    popq %r11                       /* the index */
    .cfi_adjust_cfa_offset -8
    pushq %rbp                      /* a plain frame, for frame-pointer unwinders */
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbp, 0
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    subq $192, %rsp
    andq $-16, %rsp                 /* aligned for movaps and for the call */
    movaps %xmm0, 0(%rsp)
    movaps %xmm1, 16(%rsp)
    movaps %xmm2, 32(%rsp)
    movaps %xmm3, 48(%rsp)
    movaps %xmm4, 64(%rsp)
    movaps %xmm5, 80(%rsp)
    movaps %xmm6, 96(%rsp)
    movaps %xmm7, 112(%rsp)
    movq %rdi, 128(%rsp)
    movq %rsi, 136(%rsp)
    movq %rdx, 144(%rsp)
    movq %rcx, 152(%rsp)
    movq %r8, 160(%rsp)
    movq %r9, 168(%rsp)
    movq %rax, 176(%rsp)
    movq %r10, 184(%rsp)
    leaq .L<P>_library(%rip), %rdi
    movq %r11, %rsi
    call tovrin_lazy_resolve@PLT
    movq %rax, %r11
    movaps 0(%rsp), %xmm0
    movaps 16(%rsp), %xmm1
    movaps 32(%rsp), %xmm2
    movaps 48(%rsp), %xmm3
    movaps 64(%rsp), %xmm4
    movaps 80(%rsp), %xmm5
    movaps 96(%rsp), %xmm6
    movaps 112(%rsp), %xmm7
    movq 128(%rsp), %rdi
    movq 136(%rsp), %rsi
    movq 144(%rsp), %rdx
    movq 152(%rsp), %rcx
    movq 160(%rsp), %r8
    movq 168(%rsp), %r9
    movq 176(%rsp), %rax
    movq 184(%rsp), %r10
    leave
    .cfi_def_cfa %rsp, 8
    .cfi_restore %rbp
    jmp *%r11
    .cfi_endproc
    .size <P>_resolve, .-<P>_resolve
    .hidden tovrin_lazy_resolve

    /* Written at run time: the slots and the opened handle (tovrin::base::lazy::Library). */
    .data
    .balign 8
.L<P>_slots:
<SLOTS>.L<P>_library:
    .quad .L<P>_soname
    .quad .L<P>_names
    .quad .L<P>_slots
    .quad <COUNT>
    .quad 0

    .section .data.rel.ro,"aw"
    .balign 8
.L<P>_names:
<NAMES>
    .section .rodata.str1.1,"aMS",@progbits,1
.L<P>_soname:
    .asciz "<SONAME>"
<STRINGS>]=])

function(tovrin_lazy_library)
  cmake_parse_arguments(L "" "TARGET;NAME;SONAME" "SYMBOLS" ${ARGN})
  set(identifier "^[A-Za-z_][A-Za-z0-9_]*$")
  if(L_UNPARSED_ARGUMENTS OR NOT L_SONAME OR NOT L_SYMBOLS)
    message(FATAL_ERROR "tovrin_lazy_library(TARGET <target> NAME <id> SONAME <soname> SYMBOLS <symbol>...)")
  endif()
  if(NOT TARGET "${L_TARGET}")
    message(FATAL_ERROR "tovrin_lazy_library: no target '${L_TARGET}'")
  endif()
  if(NOT L_NAME MATCHES "${identifier}")
    message(FATAL_ERROR "tovrin_lazy_library: NAME '${L_NAME}' is not a C identifier")
  endif()
  set(symbols ${L_SYMBOLS})
  list(REMOVE_DUPLICATES symbols)
  if(NOT symbols STREQUAL L_SYMBOLS)
    message(FATAL_ERROR "tovrin_lazy_library(${L_NAME}): a symbol is listed twice")
  endif()

  set(p "tovrin_lazy_${L_NAME}")
  set(stubs "")
  set(entries "")
  set(slots "")
  set(names "")
  set(strings "")
  set(index 0)
  foreach(symbol IN LISTS symbols)
    if(NOT symbol MATCHES "${identifier}")
      message(FATAL_ERROR "tovrin_lazy_library(${L_NAME}): '${symbol}' is not a C identifier")
    endif()
    math(EXPR offset "${index} * 8")
    string(APPEND stubs
      "    .globl ${symbol}\n"
      "    .hidden ${symbol}\n"
      "    .type ${symbol}, @function\n"
      "    .balign 16\n"
      "${symbol}:\n"
      "    .cfi_startproc\n"
      "    jmp *.L${p}_slots+${offset}(%rip)\n"
      "    .cfi_endproc\n"
      "    .size ${symbol}, .-${symbol}\n\n")
    string(APPEND entries
      ".L${p}_entry_${index}:\n"
      "    pushq $${index}\n"
      "    .cfi_adjust_cfa_offset 8\n"
      "    jmp ${p}_resolve\n"
      "    .cfi_adjust_cfa_offset -8\n")
    string(APPEND slots "    .quad .L${p}_entry_${index}\n")
    string(APPEND names "    .quad .L${p}_name_${index}\n")
    string(APPEND strings ".L${p}_name_${index}:\n    .asciz \"${symbol}\"\n")
    math(EXPR index "${index} + 1")
  endforeach()

  string(REPLACE "\\" "\\\\" soname "${L_SONAME}")
  string(REPLACE "\"" "\\\"" soname "${soname}")
  set(text "${TOVRIN_LAZY_TEMPLATE}")
  foreach(field STUBS ENTRIES SLOTS NAMES STRINGS)
    string(TOLOWER "${field}" var)
    string(REPLACE "<${field}>" "${${var}}" text "${text}")
  endforeach()
  string(REPLACE "<COUNT>" "${index}" text "${text}")
  string(REPLACE "<P>" "${p}" text "${text}")
  string(REPLACE "<SONAME>" "${soname}" text "${text}")

  # Rewritten only when it changes, so a new configure does not rebuild the target.
  set(out "${CMAKE_CURRENT_BINARY_DIR}/lazy_${L_NAME}.S")
  file(WRITE "${out}.new" "${text}")
  file(COPY_FILE "${out}.new" "${out}" ONLY_IF_DIFFERENT)
  file(REMOVE "${out}.new")
  target_sources(${L_TARGET} PRIVATE "${out}" "${TOVRIN_LAZY_RUNTIME}")
endfunction()
