// The program's file version as an ELF note: owner "Zorvanta", type 1, four 16-bit parts
// (major, minor, patch, build number), little-endian, as the update helper reads it back.

#ifndef ZV_FILE_VERSION_PARTS
#error ZV_FILE_VERSION_PARTS must be defined by the build
#endif

#define ZV_TEXT(...) #__VA_ARGS__
#define ZV_EXPAND_TEXT(...) ZV_TEXT(__VA_ARGS__)

// An allocated SHT_NOTE section survives stripping and is found through the section headers.
__asm__(".pushsection .note.zorvanta.version,\"a\",@note\n"
        ".balign 4\n"
        ".long 9\n"
        ".long 8\n"
        ".long 1\n"
        ".asciz \"Zorvanta\"\n"
        ".balign 4\n"
        ".short " ZV_EXPAND_TEXT(ZV_FILE_VERSION_PARTS) "\n"
        ".balign 4\n"
        ".popsection\n");
