/*
 * Writes a last record with a stack trace when the process dies of std::terminate or one of the
 * signals in kSignals. install_fatal_recorder fills in the paths and then hooks on_terminate and
 * on_signal; whichever runs first sets g_recording and calls record. Both then hand over to the
 * handler that was there before, or end the process the default way.
 */
#include "platform/fatal_recorder.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

namespace vesk::platform {

namespace {

// Prepared at install time so the crash path never allocates.
std::string g_dir;
std::string g_log_path;
std::string g_error_path;
std::terminate_handler g_previous_terminate = nullptr;
// Never cleared, so a process writes at most one record, even when a second thread fails or the
// recording itself crashes.
std::atomic<bool> g_recording{false};

constexpr std::array kSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Same index as kSignals: entry 0 is what SIGSEGV had before.
std::array<struct sigaction, kSignals.size()> g_previous_actions{};

// write may take only part of the text, so the rest is sent from where it stopped; an error ends
// the attempt without a report.
void write_str(int fd, const char* s) {
    std::size_t len = std::strlen(s);
    while (len > 0) {
        const ssize_t n = ::write(fd, s, len);
        if (n <= 0) {
            return;
        }
        s += n;
        len -= static_cast<std::size_t>(n);
    }
}

// The record: "PANIC: <what>\n<one frame per line>". Both files get the same text.
void write_record(int fd, const char* what, void* const* frames, int frame_count) {
    write_str(fd, "PANIC: ");
    write_str(fd, what);
    write_str(fd, "\n");
    // Unlike backtrace_symbols, this writes straight to the file without calling malloc, whose
    // heap a crash may have damaged.
    backtrace_symbols_fd(frames, frame_count, fd);
}

void record(const char* what) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    ::mkdir(g_dir.c_str(), 0755);
    // The log gathers the records of successive runs; the error file is cut to the latest one. If
    // one cannot be opened, the other is still tried.
    if (const int fd = ::open(g_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); fd >= 0) {
        write_record(fd, what, frames, count);
        write_str(fd, "\n");
        ::close(fd);
    }
    if (const int fd = ::open(g_error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        fd >= 0) {
        write_record(fd, what, frames, count);
        ::close(fd);
    }
}

void on_terminate() {
    if (!g_recording.exchange(true)) {
        std::string what = "std::terminate sem exceção ativa";
        if (auto current = std::current_exception()) {
            try {
                // Rethrowing gives access to the type and text of an exception held only by an
                // exception_ptr.
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                what = std::string("exceção não tratada (") + typeid(e).name() + "): " + e.what();
            } catch (...) {
                what = "exceção não tratada de tipo desconhecido";
            }
        }
        record(what.c_str());
    }
    if (g_previous_terminate != nullptr) {
        g_previous_terminate();
    }
    // A terminate handler must not return. abort() raises SIGABRT, where on_signal finds
    // g_recording set and only passes the signal on.
    std::abort();
}

const char* signal_text(int signo) {
    switch (signo) {
        case SIGSEGV:
            return "sinal SIGSEGV (acesso inválido à memória)";
        case SIGBUS:
            return "sinal SIGBUS (erro de barramento)";
        case SIGFPE:
            return "sinal SIGFPE (erro aritmético)";
        case SIGILL:
            return "sinal SIGILL (instrução ilegal)";
        case SIGABRT:
            return "sinal SIGABRT (abortado)";
        default:
            return "sinal fatal";
    }
}

void on_signal(int signo, siginfo_t* info, void* context) {
    // A terminate that is already being recorded ends in abort(): do not record it twice.
    if (!g_recording.exchange(true)) {
        record(signal_text(signo));
    }
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (kSignals[i] != signo) {
            continue;
        }
        // SA_SIGINFO tells which of the two handler fields is valid, as they may share storage.
        const struct sigaction& previous = g_previous_actions[i];
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signo, info, context);
            return;
        }
        if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
            previous.sa_handler != nullptr) {
            previous.sa_handler(signo);
            return;
        }
    }
    // Default action: restore it and let the signal end the process as the system would.
    struct sigaction dfl {};
    // The signal is blocked while its handler runs, so the raise below takes effect when on_signal
    // returns.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signo, &dfl, nullptr);
    ::raise(signo);
}

}  // namespace

// Call once: a second call would save these handlers as the previous ones, and they would hand
// over to themselves. The paths are set before any hook can use them.
void install_fatal_recorder(const std::filesystem::path& dir) {
    g_dir = dir.string();
    g_log_path = (dir / "falandro.log").string();
    g_error_path = (dir / "falandro-erro.txt").string();

    // backtrace() loads its unwinder on first use, which allocates: do that now, not in a crash.
    void* warmup[4];
    backtrace(warmup, 4);

    // A stack overflow leaves no stack for the handler: give it its own.
    static std::array<char, 64 * 1024> alt_stack{};
    // The buffer is static because it must outlast this call. It serves the calling thread, and
    // SA_ONSTACK below selects it.
    stack_t ss{};
    ss.ss_sp = alt_stack.data();
    ss.ss_size = alt_stack.size();
    ::sigaltstack(&ss, nullptr);

    g_previous_terminate = std::set_terminate(on_terminate);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(kSignals[i], &action, &g_previous_actions[i]);
    }
}

}  // namespace vesk::platform
