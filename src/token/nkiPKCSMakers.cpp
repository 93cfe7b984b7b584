// The makers' rows, and what is made from them: the library objects, the token classes and
// the kinds the token list asks.
#include "token/nkiPKCSMakers.h"

#include <algorithm>
#include <vector>

#include "core/Exceptions.h"
#include "token/nkiPKCSAPI.h"
#include "token/nkiTokenPKCS.h"

namespace brelo {

namespace {

template <typename T>
std::unique_ptr<TnkiTokenPKCS> Make(const std::string& Name, const std::string& UID,
                                    const TPKCSMaker& Maker) {
    return std::make_unique<T>(Name, UID, Maker);
}

constexpr std::string_view kPuk8 = "36142957";
constexpr std::string_view kPuk10 = "8160472953";
constexpr std::string_view kPukRsa = "6842";
constexpr std::string_view kPukGemalto = "ZZZZZZZZZZZZZZZZZZZZZZZZ";  // 24 bytes of 5A

using R = TReinitRule;
using M = TMemoryFigure;

// clang-format off
constexpr TPKCSMaker kMakers[] = {
//   kind class                  library file          makers                    reinit       puk    needCur compr  cell   memory          default PUK  admin asks   unblock by reinit
    {2, "TnkiTokenAuthorPKCS", "Av337CryptokiD.dll",  {"AVTOR", "AUTHOR"},      R::Always,    true,  false,  false, 15360, M::Fixed18K,    kPuk8,       0,    false, false, &Make<TnkiTokenPKCS>},
    {3, "TnkiTokenSafeNet",    "eToken.dll",          {"SafeNet", "Aladdin"},   R::Always,    true,  false,  false, 0,     M::Reported,    kPuk8,       0,    false, false, &Make<TnkiTokenPKCS>},
    {4, "TnkiTokenSafeSIGN",   "aetpkss1.dll",        {"A.E.T.", "StarSign"},   R::OnlyBlank, true,  false,  false, 0,     M::Reported,    kPuk8,       0,    false, false, &Make<TnkiTokenPKCS>},
    {5, "TnkiTokenJaCarta",    "jcPKCS11ua.dll",      {"JaCarta", "ARDS"},      R::Always,    true,  true,   false, 0,     M::FreeAsTotal, kPuk10,      0,    true,  true,  &Make<TnkiTokenPKCS>},
    {6, "TnkiTokenRSA",        "pkcs11.dll",          {"RSA"},                  R::Never,     false, true,   true,  0,     M::Reported,    kPukRsa,     0,    false, false, &Make<TnkiTokenRSA>},
    {7, "TnkiTokenVasco",      "VdsPKCS1132.dll",     {"Oberthur", "Vasco"},    R::Never,     true,  true,   false, 0,     M::Reported,    kPuk8,       0,    false, false, &Make<TnkiTokenPKCS>},
    {8, "TnkiTokenAvest",      "avcryptokinxt.dll",   {"AvestUA", "Avest"},     R::Always,    true,  true,   false, 15360, M::Reported,    kPuk10,      0,    true,  false, &Make<TnkiTokenPKCS>},
    {9, "TnkiTokenGemlto",     "gtop11dotnet.dll",    {"Gemalto"},              R::Always,    true,  true,   false, 12160, M::Reported,    kPukGemalto, 24,   false, false, &Make<TnkiTokenPKCS>},
};
// clang-format on

/// Deliberately never destroyed at exit: the libraries' own static objects may be gone by
/// then, so only ReleasePKCSLibraries, called while the program still runs, finalises and
/// unloads them. One slot per row.
std::vector<std::unique_ptr<TnkiPKCS>>& Libraries() {
    static auto& libraries = *new std::vector<std::unique_ptr<TnkiPKCS>>(std::size(kMakers));
    return libraries;
}

std::ptrdiff_t RowOf(std::uint8_t Kind) {
    const auto* found = std::find_if(std::begin(kMakers), std::end(kMakers),
                                     [&](const TPKCSMaker& Maker) { return Maker.Kind == Kind; });
    return found == std::end(kMakers) ? -1 : found - std::begin(kMakers);
}

}  // namespace

std::span<const TPKCSMaker> PKCSMakers() {
    return kMakers;
}

const TPKCSMaker* FindPKCSMaker(std::uint8_t Kind) {
    const std::ptrdiff_t row = RowOf(Kind);
    return row < 0 ? nullptr : &kMakers[row];
}

TnkiPKCS* PKCSLibraryOfKind(std::uint8_t Kind) {
    const std::ptrdiff_t row = RowOf(Kind);
    if (row < 0) {
        return nullptr;
    }
    std::unique_ptr<TnkiPKCS>& library = Libraries()[static_cast<std::size_t>(row)];
    if (!library) {
        library = TnkiPKCS::Create(kMakers[row]);
    }
    return library.get();
}

const TnkiTokenClass& PKCSTokenClass(std::uint8_t Kind) {
    static const std::vector<TnkiTokenClass> classes = [] {
        std::vector<TnkiTokenClass> made;
        for (const TPKCSMaker& maker : kMakers) {
            made.push_back(TnkiTokenClass{
                maker.ClassName, maker.Kind,
                [&maker](const std::string& Name, const TnkiGetPinEvent& OnGetPin,
                         const std::string& UID) {
                    return TnkiToken::Adopt(maker.Create(Name, UID, maker), Name, OnGetPin);
                }});
        }
        return made;
    }();
    const std::ptrdiff_t row = RowOf(Kind);
    Assert(row >= 0, "no PKCS#11 maker of kind " + std::to_string(Kind));
    return classes[static_cast<std::size_t>(row)];
}

void RegisterPKCSTokenKinds() {
    std::vector<TBreloTokenKind>& kinds = BreloTokenKinds();
    for (const TPKCSMaker& maker : kMakers) {
        const bool known = std::any_of(kinds.begin(), kinds.end(), [&](const TBreloTokenKind& k) {
            return k.Kind == maker.Kind;
        });
        if (!known) {
            const std::uint8_t kind = maker.Kind;
            kinds.push_back({kind,
                             [kind](int Filter, const TnkiAddTokenProc& AddProc) {
                                 TnkiTokenPKCS::EnumerateDevicesOf(PKCSLibraryOfKind(kind), Filter,
                                                                   AddProc, PKCSTokenClass(kind));
                             },
                             &PKCSTokenClass(kind)});
        }
    }
    std::sort(kinds.begin(), kinds.end(),
              [](const auto& a, const auto& b) { return a.Kind < b.Kind; });
}

void ReleasePKCSLibraries() {
    for (auto& library : Libraries()) {
        library.reset();
    }
}

}  // namespace brelo
