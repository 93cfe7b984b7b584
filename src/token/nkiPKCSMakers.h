#pragma once
// The token makers reached through PKCS#11, one row each. A row gives the kind number, the
// library file, the manufacturer texts the library's tokens are taken by, and the traits in
// which the maker's tokens differ; the library objects, the token classes, the registration
// of the kinds, brelo-keytool's doctor and the tests are all made from these rows.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "token/nkiTokenCodes.h"

namespace brelo {

class TnkiPKCS;
class TnkiTokenPKCS;
struct TnkiTokenClass;
struct TPKCSMaker;

/// Creates a token of a maker's class.
using TPKCSTokenFactory = std::unique_ptr<TnkiTokenPKCS> (*)(const std::string& Name,
                                                             const std::string& UID,
                                                             const TPKCSMaker& Maker);

/// How a maker's library reports the memory of its tokens' private objects.
enum class TMemoryFigure {
    Reported,     ///< ulTotalPrivateMemory as the library says
    FreeAsTotal,  ///< the free figure stands for the total
    Fixed18K,     ///< 18432 bytes, whatever the library says
};

/// When a maker's token can be re-initialised (a new label, administrator PIN and user PIN).
enum class TReinitRule {
    Always,
    Never,
    OnlyBlank,  ///< only while not initialised; an initialised one needs the current PUK
};

struct TPKCSMaker {
    std::uint8_t Kind;
    /// The token class's name, as lists and the doctor show it.
    const char* ClassName;
    /// The library file as the Windows system named it ("eToken.dll"); on Linux "libeToken.so".
    const char* LibraryFile;
    /// Fragments of the manufacturer ID of the tokens this library serves (empty: unused).
    std::string_view Makers[2];
    TReinitRule Reinit;
    bool HasPuk;
    /// A re-initialisation of an initialised token needs the current PUK.
    bool NeedsCurrentPuk;
    /// The block is stored as a ZIP archive.
    bool IsCompressed;
    /// The cell's size; 0: the token's private memory figure.
    std::int32_t FixedCellSize;
    TMemoryFigure Memory;
    /// The PUK a token of this maker leaves the factory with.
    std::string_view DefaultPuk;
    /// Administrator PINs shorter than this are padded with zero bytes to it (0: unchanged).
    std::size_t AdminPinLength;
    /// Re-initialising an initialised token without the current PUK asks for it (the PIN
    /// provider) instead of trying none.
    bool AsksForCurrentPuk;
    /// Unblocking the PIN re-initialises the token with the PUK as current and new
    /// administrator PIN.
    bool UnblocksByReinit;
    /// Its token class; most makers share the plain PKCS#11 token class.
    TPKCSTokenFactory Create;
};

/// Every PKCS#11 maker, in the order the token list asks them.
std::span<const TPKCSMaker> PKCSMakers();
/// The row of Kind; null when no maker has that kind.
const TPKCSMaker* FindPKCSMaker(std::uint8_t Kind);
/// The library object of Kind, created and started on first use and kept for the run; null
/// when no maker has that kind.
TnkiPKCS* PKCSLibraryOfKind(std::uint8_t Kind);
/// The token class of Kind, for the lists; Kind must be a maker's.
const TnkiTokenClass& PKCSTokenClass(std::uint8_t Kind);
/// Registers every maker's kind in BreloTokenKinds, once.
void RegisterPKCSTokenKinds();
/// Finalises and unloads every vendor library object created so far.
void ReleasePKCSLibraries();

}  // namespace brelo
