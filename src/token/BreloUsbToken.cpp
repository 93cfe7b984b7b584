/*
 * Reads and writes a USB token's data as one block in file 0, holding a sequence of entries.
 * Single entries are read by skipping earlier entries in that block. Writes are read-modify-write:
 * the whole block is parsed into a holder, changed and serialized back. The list side keeps a
 * shared registry of token kinds, enumerates devices of the registered kinds, and finds tokens by
 * name, UID, identity or a padded "name[UID]" device text.
 */
#include "token/BreloUsbToken.h"

#include "core/Format.h"
#include "core/Text.h"
#include "token/TokenBlock.h"
#include "token/ZipCell.h"

namespace brelo {

// ---- TBreloUsbToken ----

std::unique_ptr<TMemoryStream> TBreloUsbToken::Compress(TStream& Stream) {
    return ZipCell::Compress(Stream);
}

std::unique_ptr<TMemoryStream> TBreloUsbToken::Decompress(TStream& Stream) {
    return ZipCell::Decompress(Stream);
}

void TBreloUsbToken::ReadBlock(TStream& Stream) {
    // The rewind after reading lets parsers start at the first byte of the block.
    ReadFile(0, Stream);
    Stream.SetPosition(0);
}

void TBreloUsbToken::WriteBlock(TStream& Stream) {
    // The rewind before writing makes the whole stream reach the token, whatever its position was.
    Stream.SetPosition(0);
    WriteFile(0, Stream);
}

void TBreloUsbToken::ReadHolder(TBreloUsbTokenFileDataHolder& Holder) {
    TMemoryStream block;
    ReadBlock(block);
    TokenBlock::Parse(block, Holder);
}

void TBreloUsbToken::WriteHolder(const TBreloUsbTokenFileDataHolder& Holder) {
    TMemoryStream block(TokenBlock::Serialize(Holder));
    WriteBlock(block);
}

bool TBreloUsbToken::ReadEntry(int Index, TStream& Target) {
    Assert(Index >= TBreloUsbTokenFileDataHolder::LowIndex &&
               Index <= TBreloUsbTokenFileDataHolder::HighIndex,
           "token entry index out of range");
    TMemoryStream block;
    ReadBlock(block);
    // Entries are stored in sequence, so reaching Index 2 means skipping entries 0 and 1.
    for (int i = 0; i < Index; ++i) {
        TokenBlock::SkipEntry(block);
    }
    TokenBlock::CopyEntryData(block, Target);
    // An empty entry reads as absent.
    return Target.Size() > 0;
}

void TBreloUsbToken::SetEntries(std::initializer_list<ByteString> Values,
                                std::initializer_list<int> Indexes) {
    TBreloUsbTokenFileDataHolder holder;
    // The whole block is read first, so the entries not named in Indexes are written back
    // unchanged.
    ReadHolder(holder);
    holder.SetDataList(Values, Indexes);
    WriteHolder(holder);
}

void TBreloUsbToken::WriteEntry(int Index, TStream& Source) {
    Source.SetPosition(0);
    ByteString text = Source.ReadAll();
    SetEntries({text}, {Index});
    // The plaintext copy is wiped once the token holds it.
    WipeString(text);
}

// ---- TBreloUsbTokenList ----

std::vector<TBreloTokenKind>& BreloTokenKinds() {
    // A function-local static, created on first use and shared by every list.
    static std::vector<TBreloTokenKind> kinds;
    return kinds;
}

TBreloUsbTokenList::TBreloUsbTokenList() {
    SetOnGetPin(DefaultPinProvider().Event());
}

TBreloUsbTokenList::TBreloUsbTokenList(int Kind, int Filter) {
    Init(Kind, Filter, DefaultPinProvider().Event());
}

TnkiToken* TBreloUsbTokenList::AddListed(const TTokenIdentity& Identity) {
    for (const TBreloTokenKind& kind : BreloTokenKinds()) {
        // The first registered kind with the same Kind and a class wins. Kinds without a class
        // never match, and then null is returned.
        if (kind.Kind == Identity.Kind && kind.Class != nullptr) {
            return &Append(Identity, *kind.Class);
        }
    }
    return nullptr;
}

void TBreloUsbTokenList::Enumerate(int Kind, int Filter) {
    const TnkiAddTokenProc add = AddProc();
    for (const TBreloTokenKind& kind : BreloTokenKinds()) {
        // Kind 0 enumerates every registered kind.
        if (Kind == 0 || Kind == kind.Kind) {
            kind.EnumerateDevices(Filter, add);
        }
    }
}

TnkiToken* TBreloUsbTokenList::FindTrimmed(const std::string& Wanted,
                                           const std::string& (TnkiToken::*Field)() const) const {
    const std::string wanted = Trim(Wanted);
    for (const TItem& item : FItems) {
        // Both sides are trimmed before comparing, and the first matching token is returned.
        if (Trim(((*item.Token).*Field)()) == wanted) {
            return item.Token.get();
        }
    }
    return nullptr;
}

TnkiToken& TBreloUsbTokenList::FindByName(const std::string& Name) const {
    if (TnkiToken* found = FindTrimmed(Name, &TnkiToken::Name)) {
        return *found;
    }
    throw EListError(Format("Устройство с заданным именем «%s» не найдено в списке.",
                            {EscapeControls(Trim(Name))}));
}

std::vector<TnkiToken*> TBreloUsbTokenList::FindAllByDeviceText(
    const std::string& DeviceText) const {
    const auto rightTrimmed = [](std::string Text) {
        // Only trailing spaces and zero bytes are removed; leading text is kept as it is.
        while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\0')) {
            Text.pop_back();
        }
        return Text;
    };
    // Text without a bracketed UID is compared as a trimmed name. Otherwise each token's padded
    // "name[UID]" form is compared twice, once with control characters escaped and once raw.
    const bool named = ExtractUID(DeviceText).empty();
    const std::string wanted = named ? Trim(DeviceText) : rightTrimmed(DeviceText);
    std::vector<TnkiToken*> found;
    for (const TItem& item : FItems) {
        const TnkiToken& token = *item.Token;
        const bool same =
            named ? Trim(token.Name()) == wanted
                  : rightTrimmed(TBreloUsbTokenInt::PadTokenName(EscapeControls(token.Name())) +
                                 "[" + EscapeControls(token.UID()) + "]") == wanted ||
                        rightTrimmed(TBreloUsbTokenInt::PadTokenName(token.Name()) + "[" +
                                     token.UID() + "]") == wanted;
        if (same) {
            found.push_back(item.Token.get());
        }
    }
    return found;
}

TnkiToken& TBreloUsbTokenList::FindByUID(const std::string& UID) const {
    if (TnkiToken* found = FindTrimmed(UID, &TnkiToken::UID)) {
        return *found;
    }
    throw EListError(Format("Устройство с UID %s не найдено", {UID}));
}

TnkiToken* TBreloUsbTokenList::FindByIdentity(const TTokenIdentity& Identity) const {
    for (const TItem& item : FItems) {
        if (item.Token->Identity() == Identity) {
            return item.Token.get();
        }
    }
    return nullptr;
}

std::string ExtractUID(const std::string& DeviceText) {
    // The padded name is 32 characters, not bytes: a "[" inside a Cyrillic name does not count.
    std::size_t nameEnd = 0;
    // Characters are counted by UTF-8 lead bytes, skipping 10xxxxxx continuation bytes. The loop
    // stops on the first byte after TokenNameWidth characters, so a padded name of Cyrillic
    // letters spans twice as many bytes as characters.
    for (std::size_t characters = 0; nameEnd < DeviceText.size(); ++nameEnd) {
        const bool lead = (static_cast<unsigned char>(DeviceText[nameEnd]) & 0xC0) != 0x80;
        if (lead && characters++ == TBreloUsbTokenInt::TokenNameWidth) {
            break;
        }
    }
    const std::size_t open = DeviceText.find('[', nameEnd);
    if (open == std::string::npos) {
        // Without a "[" after the name part, no UID is found, and callers treat the text as a
        // plain name.
        return {};
    }
    const std::size_t close = DeviceText.find(']', open);
    if (close == std::string::npos) {
        return {};
    }
    return Trim(DeviceText.substr(open + 1, close - open - 1));
}

}  // namespace brelo
