#pragma once

// The common part of the kill soaks: a child does work and acknowledges what it finished; it
// is killed with SIGKILL at a chosen moment, and the parent learns the last acknowledgement.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace tirvo::test {

// Forks; the child runs work(ack_fd) and never returns from it (it writes uint64_t numbers to
// ack_fd as it finishes steps). After `delay` the child is killed. The last number it wrote,
// 0 when none; false in *killed (and a test failure) when the child did not end by the kill.
template <class Work>
uint64_t run_and_kill(std::chrono::microseconds delay, bool* killed, Work work) {
    *killed = false;
    int acks[2];
    if (::pipe(acks) != 0) {
        ADD_FAILURE() << "no pipe";
        return 0;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "no fork";
        ::close(acks[0]);
        ::close(acks[1]);
        return 0;
    }
    if (child == 0) {
        ::alarm(20);  // never outlives a parent that died itself
        ::close(acks[0]);
        work(acks[1]);
        ::_exit(1);
    }
    ::close(acks[1]);
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(*killed) << "the child ended before the kill";
    uint64_t acked = 0, id = 0;
    while (::read(acks[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) acked = id;
    ::close(acks[0]);
    return acked;
}

}  // namespace tirvo::test
