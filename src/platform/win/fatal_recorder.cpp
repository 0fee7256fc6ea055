/*
 * Turns a fatal end of the process into a text record, a reason line followed by stack frames.
 * Installing stores the file paths and hooks both std::terminate and the unhandled-exception
 * filter. Whichever hook fires first claims a shared flag, builds the reason text and passes it to
 * the recorder with a CPU context. The recorder walks the stack from that context, then writes the
 * same record to the log and to a separate error file. Each hook then gives the handler it
 * replaced its turn before the process ends.
 */
#include "platform/fatal_recorder.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

namespace vesk::platform {

namespace {

// Prepared at install time so the crash path never allocates (the heap may be what broke).
std::wstring g_dir;
std::wstring g_log_path;
std::wstring g_error_path;
std::terminate_handler g_previous_terminate = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
// Set by the first handler to start a record and never cleared, so a process writes at most one
// record.
std::atomic<bool> g_recording{false};

constexpr int kMaxFrames = 64;

// WriteFile may take fewer bytes than asked, so the loop goes on from where it stopped. An error
// or a write of zero bytes ends it quietly, since there is nowhere left to report to.
void write_str(HANDLE file, const char* s) {
    std::size_t len = std::strlen(s);
    while (len > 0) {
        DWORD n = 0;
        if (::WriteFile(file, s, static_cast<DWORD>(len), &n, nullptr) == 0 || n == 0) {
            return;
        }
        s += n;
        len -= n;
    }
}

// Digits come out lowest first and are copied back in reverse: 0x2f is stored as 'f', '2' and
// written as "0x2f". The do-while gives zero its one digit, "0x0". It moves the caller's pointer
// past the text, at most 18 characters, and adds no terminating null.
void append_hex(char*& out, unsigned long long value) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
        digits[n++] = kHex[value & 0xF];
        value >>= 4;
    } while (value != 0);
    *out++ = '0';
    *out++ = 'x';
    while (n > 0) {
        *out++ = digits[--n];
    }
}

// One frame as "<module>+0x<offset> [0x<address>]": MinGW's symbols are not in a form the system's
// symbol reader knows, and the module and offset are what addr2line takes.
void write_frame(HANDLE file, void* address) {
    // Large enough for the longest line: under 200 bytes of name, two hex numbers of up to 18
    // characters each, and a few separators.
    char line[400];
    char* out = line;
    HMODULE module = nullptr;
    wchar_t module_path[MAX_PATH] = {};
    // The flags look the module up by an address inside it and leave its reference count alone, so
    // there is nothing to free. An address outside any module skips this part and the line holds
    // only "[0x...]".
    if (::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module) != 0 &&
        ::GetModuleFileNameW(module, module_path, MAX_PATH) != 0) {
        const wchar_t* base = module_path;
        for (const wchar_t* p = module_path; *p != L'\0'; ++p) {
            if (*p == L'\\' || *p == L'/') {
                base = p + 1;
            }
        }
        // The returned length counts the terminating null, hence n - 1, and the '+' overwrites
        // that null. If the name does not fit in 200 bytes the result is 0, and the line begins at
        // '+'.
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, base, -1, out, 200, nullptr, nullptr);
        out += n > 0 ? n - 1 : 0;
        *out++ = '+';
        append_hex(out, reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module));
        *out++ = ' ';
    }
    *out++ = '[';
    append_hex(out, reinterpret_cast<std::uintptr_t>(address));
    *out++ = ']';
    *out++ = '\n';
    *out = '\0';
    write_str(file, line);
}

// The frames from `context` up, through the unwind tables every x64 function has (a leaf function has
// none: its return address is on top of the stack).
int walk(CONTEXT context, void** frames) {
    // The context is a copy that each step rewrites into the caller's, so the one passed in stays
    // as it was. The walk ends at a zero Rip or after kMaxFrames frames.
    int count = 0;
    while (count < kMaxFrames && context.Rip != 0) {
        frames[count++] = reinterpret_cast<void*>(context.Rip);
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
        if (function == nullptr) {
            // With Rsp at 0x1000, the return address is read from 0x1000 and Rsp becomes 0x1008,
            // as a return instruction would leave it.
            context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
            context.Rsp += 8;
        } else {
            void* handler_data = nullptr;
            DWORD64 establisher = 0;
            ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context, &handler_data,
                               &establisher, nullptr);
        }
    }
    return count;
}

// The record: "PANIC: <what>\n<one frame per line>". Both files get the same text.
void write_record(HANDLE file, const char* what, void* const* frames, int frame_count) {
    write_str(file, "PANIC: ");
    write_str(file, what);
    write_str(file, "\n");
    for (int i = 0; i < frame_count; ++i) {
        write_frame(file, frames[i]);
    }
}

void record(const char* what, const CONTEXT& context) {
    void* frames[kMaxFrames];
    // Failures from here on are ignored one by one: a directory that already exists is fine, and a
    // log that cannot be opened does not keep the error file from being written.
    const int count = walk(context, frames);
    ::CreateDirectoryW(g_dir.c_str(), nullptr);
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // The log is appended to, keeping what it already holds, and is opened with full sharing
    // because another handle may have it open.
    if (HANDLE log = ::CreateFileW(g_log_path.c_str(), FILE_APPEND_DATA, kShare, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        log != INVALID_HANDLE_VALUE) {
        write_record(log, what, frames, count);
        write_str(log, "\n");
        ::CloseHandle(log);
    }
    // CREATE_ALWAYS empties the file first, so it holds only the latest record.
    if (HANDLE error = ::CreateFileW(g_error_path.c_str(), GENERIC_WRITE, kShare, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        error != INVALID_HANDLE_VALUE) {
        write_record(error, what, frames, count);
        ::CloseHandle(error);
    }
}

void on_terminate() {
    if (!g_recording.exchange(true)) {
        std::string what = "std::terminate sem exceção ativa";
        // Rethrowing is how the exception's type and message are reached. Without an active
        // exception, as when std::terminate is called directly, the default text stays.
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                what = std::string("exceção não tratada (") + typeid(e).name() + "): " + e.what();
            } catch (...) {
                what = "exceção não tratada de tipo desconhecido";
            }
        }
        // Captured here, so the trace starts in this handler and goes up through its callers.
        CONTEXT context{};
        ::RtlCaptureContext(&context);
        record(what.c_str(), context);
    }
    if (g_previous_terminate != nullptr) {
        g_previous_terminate();
    }
    // Reached when there was no earlier handler or it returned; a terminate handler must not
    // return.
    std::abort();
}

// Null means the code has no text of its own, and the caller then writes it in hexadecimal.
const char* exception_text(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
            return "exceção EXCEPTION_ACCESS_VIOLATION (acesso inválido à memória)";
        case EXCEPTION_IN_PAGE_ERROR:
            return "exceção EXCEPTION_IN_PAGE_ERROR (página da memória ilegível)";
        case EXCEPTION_STACK_OVERFLOW:
            return "exceção EXCEPTION_STACK_OVERFLOW (pilha esgotada)";
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            return "exceção EXCEPTION_INT_DIVIDE_BY_ZERO (divisão inteira por zero)";
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
            return "exceção EXCEPTION_ILLEGAL_INSTRUCTION (instrução ilegal)";
        case EXCEPTION_DATATYPE_MISALIGNMENT:
            return "exceção EXCEPTION_DATATYPE_MISALIGNMENT (acesso desalinhado)";
        default:
            return nullptr;
    }
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
    // A terminate that is already being recorded ends in abort(): do not record it twice.
    if (!g_recording.exchange(true)) {
        const DWORD code = info->ExceptionRecord->ExceptionCode;
        const char* text = exception_text(code);
        char other[64];
        if (text == nullptr) {
            char* out = other;
            // A code such as 0x80000003 becomes "exceção 0x80000003". The prefix is copied without
            // its null, because the digits follow directly.
            const char prefix[] = "exceção ";
            std::memcpy(out, prefix, sizeof prefix - 1);
            out += sizeof prefix - 1;
            append_hex(out, code);
            *out = '\0';
            text = other;
        }
        // This context is the state at the moment of the exception, so the first frame is the
        // failing instruction and not this filter.
        record(text, *info->ContextRecord);
    }
    // The earlier filter runs even when nothing was recorded here. Any answer of its own other
    // than "continue search" is respected.
    const LONG previous = g_previous_filter != nullptr ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
    // What would come next is the system's crash dialog (or Wine's debugger) over a tray program: end the
    // process with the exception's code instead, as the system would after the dialog.
    return previous == EXCEPTION_CONTINUE_SEARCH ? EXCEPTION_EXECUTE_HANDLER : previous;
}

}  // namespace

// The paths are stored before the hooks go in, because the handlers read them. Call this once: a
// second call would save on_terminate as its own predecessor, and it would then call itself. The
// directory is not created until there is something to record.
void install_fatal_recorder(const std::filesystem::path& dir) {
    g_dir = dir.wstring();
    g_log_path = (dir / "falandro.log").wstring();
    g_error_path = (dir / "falandro-erro.txt").wstring();
    g_previous_terminate = std::set_terminate(on_terminate);
    g_previous_filter = ::SetUnhandledExceptionFilter(on_exception);
}

}  // namespace vesk::platform
