// A cash register's view of Vantelo.dll: loads it at run time, finds each
// export by its undecorated name and calls it through a __stdcall pointer, as
// a Windows program that never saw vantelo.h would. Runs one debit.
//   vantelo-debit <COM number> [amount in euros]
// Prints each step; exit status 0 when the debit is accepted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include <windows.h>

namespace {

using TestNoDllFn = std::int32_t(__stdcall *)();
using InitialiseConcertFn = std::int32_t(__stdcall *)(std::int32_t, std::int32_t, std::int32_t,
                                                      std::int32_t, std::int32_t);
using FinaliseConcertFn = std::int32_t(__stdcall *)();
using CardRequestFn = std::int32_t(__stdcall *)(std::int32_t, double, char *);
using WaitCallbackFn = void(__stdcall *)();
using SetWaitCallbackFn = void(__stdcall *)(WaitCallbackFn);

int waits = 0;
void __stdcall onWait() {
    ++waits;
}

template <typename Fn> Fn find(HMODULE module, const char *name) {
    // GetProcAddress gives a generic pointer; the export's type is known here.
    const FARPROC address = GetProcAddress(module, name);
    if (!address) {
        std::printf("%s: not exported\n", name);
        std::exit(3);
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(address));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vantelo-debit <COM number> [amount]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const double amount = argc > 2 ? std::atof(argv[2]) : 12.5;

    const HMODULE module = LoadLibraryW(L"Vantelo.dll");
    if (!module) {
        std::printf("LoadLibraryW(Vantelo.dll) failed: error %lu\n", GetLastError());
        return 3;
    }
    const auto testNoDll = find<TestNoDllFn>(module, "TestNoDll");
    const auto initialise = find<InitialiseConcertFn>(module, "InitialiseConcert");
    const auto finalise = find<FinaliseConcertFn>(module, "FinaliseConcert");
    const auto debit = find<CardRequestFn>(module, "DebitCB");
    const auto setWaitCallback = find<SetWaitCallbackFn>(module, "SetWaitCallback");
    for (const char *name : {"CreditCB", "AnnulationCB", "DuplicataCB", "Cheque", "StopTransac"})
        find<FARPROC>(module, name);

    std::printf("TestNoDll: %d\n", static_cast<int>(testNoDll()));
    setWaitCallback(onWait);
    const std::int32_t opened = initialise(port, 9600, 8, 1, 1);
    std::printf("InitialiseConcert(%d, 9600, 8, 1, 1): %d\n", port, static_cast<int>(opened));
    if (opened != 1)
        return 1;
    char card = '1';
    const std::int32_t result = debit(1, amount, &card);
    std::printf("DebitCB(1, %.2f): %d, card type %c, %d wait callbacks\n", amount,
                static_cast<int>(result), card, waits);
    setWaitCallback(nullptr);
    std::printf("FinaliseConcert: %d\n", static_cast<int>(finalise()));
    FreeLibrary(module);
    return result == 1 ? 0 : 1;
}
