/* Runs a program with unnamed temporary files refused by the kernel, as on
 * file systems without O_TMPFILE: a seccomp filter makes every openat(2) and
 * open(2) whose flags include O_TMPFILE fail with EOPNOTSUPP, and lets every
 * other call through. The filter stays on across execve and is inherited by
 * children, so it covers a traced program started through strace.
 *
 *   no-tmpfile PROGRAM [ARG...]
 *
 * Built only for the crash sweep (make crash-sweep); never installed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if !defined(__x86_64__)
#error "the filter below names the x86-64 system call numbers"
#endif

/* The flags argument: the low 32 bits on a little-endian machine. */
#define ARG_LOW(n) (offsetof(struct seccomp_data, args) + (n) * sizeof(__u64))

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: no-tmpfile PROGRAM [ARG...]\n");
        return 64;
    }
    /* O_TMPFILE is __O_TMPFILE | O_DIRECTORY; the kernel takes the request
     * for an unnamed file from the __O_TMPFILE bit. */
    const __u32 unnamed = O_TMPFILE & ~O_DIRECTORY;
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
        /* openat(dirfd, path, flags, mode) */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG_LOW(2)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, unnamed, 3, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 3),
        /* open(path, flags, mode) */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG_LOW(1)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, unnamed, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {.len = sizeof code / sizeof code[0], .filter = code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        fprintf(stderr, "no-tmpfile: cannot install the filter: %s\n", strerror(errno));
        return 70;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "no-tmpfile: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
