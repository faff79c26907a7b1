// Preloaded into a command-line tool, this makes the processor look as if it had no AVX-512: the
// tool's own run-time dispatch then takes the code it takes on a processor with AVX2 alone. The
// kernel's CPUID faulting makes every CPUID instruction of the process trap; the handler runs the
// instruction itself and clears the AVX-512 bits of leaf 7 before the tool sees them. For
// benchmarks only (bench_digests runs b3sum with it); a process whose handler for SIGSEGV replaces
// this one, or a kernel without CPUID faulting, runs unchanged (the constructor says so on stderr).

#define _GNU_SOURCE
#include <asm/prctl.h>
#include <cpuid.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

static int set_cpuid(int enabled) { return (int)syscall(SYS_arch_prctl, ARCH_SET_CPUID, (unsigned long)enabled); }

static void on_fault(int signal, siginfo_t* info, void* context) {
    (void)signal;
    (void)info;
    ucontext_t* uc = (ucontext_t*)context;
    greg_t* regs = uc->uc_mcontext.gregs;
    const uint8_t* ip = (const uint8_t*)regs[REG_RIP];
    if (ip[0] != 0x0F || ip[1] != 0xA2) {
        // Not a CPUID: the fault is real, and goes to the default action.
        struct sigaction plain;
        memset(&plain, 0, sizeof plain);
        plain.sa_handler = SIG_DFL;
        sigaction(SIGSEGV, &plain, NULL);
        return;
    }
    const unsigned leaf = (unsigned)regs[REG_RAX], sub = (unsigned)regs[REG_RCX];
    unsigned a = 0, b = 0, c = 0, d = 0;
    set_cpuid(1);
    __cpuid_count(leaf, sub, a, b, c, d);
    set_cpuid(0);
    if (leaf == 7 && sub == 0) {
        // EBX: F, DQ, IFMA, PF, ER, CD, BW, VL; ECX: VBMI, VBMI2, VNNI, BITALG, VPOPCNTDQ;
        // EDX: 4VNNIW, 4FMAPS, VP2INTERSECT, FP16.
        b &= ~((1u << 16) | (1u << 17) | (1u << 21) | (1u << 26) | (1u << 27) | (1u << 28) | (1u << 30) | (1u << 31));
        c &= ~((1u << 1) | (1u << 6) | (1u << 11) | (1u << 12) | (1u << 14));
        d &= ~((1u << 2) | (1u << 3) | (1u << 8) | (1u << 23));
    } else if (leaf == 7 && sub == 1) {
        a &= ~(1u << 5);  // AVX512_BF16
    }
    regs[REG_RAX] = a;
    regs[REG_RBX] = b;
    regs[REG_RCX] = c;
    regs[REG_RDX] = d;
    regs[REG_RIP] += 2;
}

__attribute__((constructor)) static void hide_avx512(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, NULL) != 0 || set_cpuid(0) != 0)
        fputs("without_avx512: CPUID faulting is not available; AVX-512 stays visible\n", stderr);
}
