/* The guardian of one child program.
 *
 * A parent-death signal reaches only the direct child of the process that dies, so whatever a
 * child starts would outlive a killed Kelvo. ChildProcess therefore starts this small program,
 * which starts the real program as the leader of a process group of its own, asks to be told when
 * Kelvo goes, and then kills that whole group. Otherwise it only passes the program's end on: it
 * reaps the program and exits as the program exited, or dies of the signal that ended it.
 *
 * Usage (from ChildProcess only): guardian REPORT-FD PARENT-PID PROGRAM ARGV0 [ARGS...]
 * Standard streams, working folder and environment are already the program's. On REPORT-FD it
 * first writes the program's pid as a negative int; a failure to start the program is written as
 * its errno (a positive int), which is what ChildProcess reads. */

#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

/* Sent to us when the thread of Kelvo that started us ends, which is when Kelvo ends. */
#define DEATH_SIGNAL SIGUSR1

static pid_t program = -1;

/* Kelvo has gone: the program's group goes too (and the program, should it have left it). */
static void killProgram(void) {
  if (program > 0) {
    kill(-program, SIGKILL);
    kill(program, SIGKILL);
    while (waitpid(program, NULL, 0) < 0 && errno == EINTR) {
    }
  }
  _exit(128 + SIGKILL);
}

/* Ends this process the way the program ended. */
static void endAs(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  /* No core file of ours: the program wrote its own, if any. */
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  kill(getpid(), sig);
  sigprocmask(SIG_UNBLOCK, &only, NULL);
  _exit(128 + sig); /* a signal whose default is not to end a process */
}

int main(int argc, char** argv) {
  if (argc < 5) return 127;
  const int report = atoi(argv[1]);
  const pid_t parent = (pid_t)atol(argv[2]);

  /* Nothing interrupts us but the program's end and Kelvo's. */
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, NULL);
  /* An ignored SIGCHLD would leave no exit status to pass on. */
  signal(SIGCHLD, SIG_DFL);
  if (prctl(PR_SET_PDEATHSIG, DEATH_SIGNAL) != 0 || getppid() != parent) _exit(128 + SIGKILL);

  const pid_t self = getpid();
  program = fork();
  if (program < 0) {
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
  }
  if (program == 0) {
    /* Its own group, so that a signal ends whatever it starts too. */
    setpgid(0, 0);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self) _exit(127);
    fcntl(report, F_SETFD, FD_CLOEXEC);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, NULL);
    execve(argv[3], argv + 4, environ);
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
  }
  /* Set on both sides, so the group exists before Kelvo learns its id. */
  setpgid(program, program);
  const int named = -program;
  (void)!write(report, &named, sizeof named);

  /* The program's streams and the report pipe are the program's alone from now on: a reader sees
   * their end when the program (and what it started) closes them, not when we do. */
  close(report);
  const int nothing = open("/dev/null", O_RDWR);
  if (nothing >= 0) {
    for (int fd = 0; fd < 3; ++fd) {
      if (fd != nothing) dup2(nothing, fd);
    }
    if (nothing > 2) close(nothing);
  }

  for (;;) {
    siginfo_t info;
    const int sig = sigwaitinfo(&all, &info);
    if (getppid() != parent) killProgram();
    if (sig != SIGCHLD) continue;
    int status = 0;
    const pid_t ended = waitpid(program, &status, WNOHANG);
    if (ended == program) endAs(status);
    if (ended < 0 && errno == ECHILD) _exit(127);
  }
}
