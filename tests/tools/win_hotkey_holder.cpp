// Another program holding a global hotkey, for the Windows desktop tests:
//   win_hotkey_holder <modifiers> <virtual key> <out>
// registers the combination (RegisterHotKey's numbers, in decimal), writes "held" or "refused" to <out> and
// then keeps it until it is ended.
#include <windows.h>

#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const auto modifiers = static_cast<UINT>(std::strtoul(argv[1], nullptr, 10));
    const auto key = static_cast<UINT>(std::strtoul(argv[2], nullptr, 10));
    const bool held = ::RegisterHotKey(nullptr, 1, modifiers, key) != FALSE;
    {
        std::ofstream out(argv[3], std::ios::binary);
        out << (held ? "held" : "refused");
    }
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    }
    return 0;
}
