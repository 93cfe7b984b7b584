#pragma once
// What the question before replacing keys on a token says about a certificate: owner and
// validity, read from the bytes of a key file (PEM or DER).

#include <optional>

#include "core/ByteString.h"
#include "transfer/KeyTransferPorts.h"

namespace brelo {

/// Nothing when Data holds no certificate.
std::optional<TCertSummary> SummariseCert(const ByteString& Data);
/// The same certificate, whatever its encoding (PEM or DER, line ends); byte-equal files are
/// the same even when they hold no certificate.
bool SameCert(const ByteString& A, const ByteString& B);

}  // namespace brelo
