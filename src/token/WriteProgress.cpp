#include "token/WriteProgress.h"

namespace brelo {

namespace {
thread_local TKeysOnToken ThisWrite = TKeysOnToken::Unknown;
}

void NoteKeysOnToken(TKeysOnToken State) {
    ThisWrite = State;
}

TKeysOnToken KeysOnToken() {
    return ThisWrite;
}

}  // namespace brelo
