// The note that tells which kind of Windows program an ELF program file of this build stands for:
// owner "Kestrovan", type 1, a descriptor whose first two bytes are the subsystem, little-endian
// (2 a window program, 3 a console program). The install steps read it from a file's first
// 4,096 bytes, where allocated notes sit, just after the program headers.
//   KESTROVAN_SUBSYSTEM_NOTE(2)  at namespace scope, once in a program.
#pragma once

#define KESTROVAN_SUBSYSTEM_NOTE_TEXT(x) #x
#define KESTROVAN_SUBSYSTEM_NOTE(subsystem) \
  __asm__(".pushsection .note.kestrovan,\"a\",@note\n"                                   \
          ".p2align 2\n"                                                                 \
          ".long 10\n" /* the owner's size, with its NUL */                              \
          ".long 4\n"  /* the descriptor's size */                                       \
          ".long 1\n"  /* the type */                                                    \
          ".asciz \"Kestrovan\"\n"                                                       \
          ".p2align 2\n"                                                                 \
          ".short " KESTROVAN_SUBSYSTEM_NOTE_TEXT(subsystem) "\n"                        \
          ".short 0\n"                                                                   \
          ".p2align 2\n"                                                                 \
          ".popsection\n")
