#pragma once

// What a watched process sends its crash handler over their private socket: one fixed-size
// record per report, answered by one acknowledgement byte once the report is on disk. The
// handler announces itself with one ready byte after start.

#include <cstdint>

namespace zorvan::desktop::crash_dump {

inline constexpr std::uint32_t kCrashMessageMagic = 0x5A564352; // "ZVCR"
inline constexpr std::uint32_t kCrashMessageVersion = 1;
inline constexpr char kHandlerReadyByte = 'R';
inline constexpr char kReportWrittenByte = 'A';
inline constexpr int kMaxCrashRegisters = 32;

struct CrashMessage {
    std::uint32_t magic = kCrashMessageMagic;
    std::uint32_t version = kCrashMessageVersion;
    std::int32_t pid = 0;
    std::int32_t tid = 0;
    std::int32_t signal_number = 0; // 0: a report requested without a crash
    std::int32_t signal_code = 0;
    std::uint64_t fault_address = 0;
    std::uint32_t register_count = 0;
    std::uint32_t reserved = 0;
    std::uint64_t registers[kMaxCrashRegisters] = {};
};

// Names of the general registers in the order the record carries them (the ucontext order).
#if defined(__x86_64__)
inline constexpr const char* kCrashRegisterNames[] = {
    "r8",  "r9",  "r10", "r11", "r12", "r13",    "r14",    "r15", "rdi",    "rsi",     "rbp", "rbx",
    "rdx", "rax", "rcx", "rsp", "rip", "eflags", "csgsfs", "err", "trapno", "oldmask", "cr2"};
#elif defined(__aarch64__)
inline constexpr const char* kCrashRegisterNames[] = {
    "x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
    "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28", "x29", "x30", "sp"};
#else
inline constexpr const char* kCrashRegisterNames[] = {"none"};
#endif

} // namespace zorvan::desktop::crash_dump
