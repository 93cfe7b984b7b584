// DecryptStream on any bytes with a fixed recipient; the first byte picks PEM or DER.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ztcrypto_fuzz.h"

namespace {

// A throw-away test key and its certificate: the seed packages are addressed to it.
const char RecipientKey[] = R"(
-----BEGIN RSA PRIVATE KEY-----
MIICXQIBAAKBgQC/mLGUW6jqcZqJwhQruY0/NpZGY+VZKhW4mZekKePRREj+vZay
sfra2c+z0O5qpgBVOwbKCM7TxQOimU0HICYf9GE5a5BNHtrtQdaXyG1t3iuc84Li
ehGdnkEExPVvrPT7xX3vlzOdW0fzdyFZaArwfqGCwT3e+9mEN6vCgmADPQIDAQAB
AoGAeCw75cQAFNygg5tZr3s4nteMNiZeKij9asXbmTo1DIL6Dd24cei0YSSQ5EY9
5GKufscBISOZJrbB6vCgocGGZxp71nTkb9rr5wJ4LMb8WdnmHX+n/OzRRfy+0VZy
uCjueYggR0GALH3a3WlGdvDPg/34O6lWl4HO3WJAnIKCYbkCQQDnGE7ua+qu/ACc
pcrZuYkhtZwz26aL0Hs04EObk6GFF7RaDNkEpFkSZuoSbaJzbKIfBQFTubYe5n6w
vTFo8CAfAkEA1D6ovl3WakRs74fer9g/Bnjr2X1Hrwp/x1m3c2r01SFbwYYK1zft
l/BTBH7mzVFwCB8t+lmktOb4N7B7uySBIwJBALxh5HYXIshiRV1tCV9TD6abFSpw
8+MloEoKRxKb1h9Yo3yE3KQcFUAbBNTg6nyNIduHiP1ndj7aRoxsrcqNdKECQQC1
zWprjiOg6TXKw757L6dk2uVjac2iYULstqvOYJqRib53+WKF0bFiCYiC/FSlIJHv
Uw3mOS09i+6ofTKvLeizAkBOpY7dyKsUYCCMMOWpbQWz5ur7Oc0BwlkR/O8fyq3g
yDDfWTZI/+/UwJgdBEeTeE3elVkidmtiIqtDMIx/3FGB
-----END RSA PRIVATE KEY-----
)";
const char RecipientCert[] = R"(
-----BEGIN CERTIFICATE-----
MIICHDCCAYWgAwIBAgIURoi5SwmeTsXjAqpdkZaY+V23idAwDQYJKoZIhvcNAQEL
BQAwHzENMAsGA1UEAwwERnV6ejEOMAwGA1UECgwFQnJlbG8wIBcNMjYxMjExMTIw
OTU5WhgPMjEyNjExMTcxMjA5NTlaMB8xDTALBgNVBAMMBEZ1enoxDjAMBgNVBAoM
BUJyZWxvMIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC/mLGUW6jqcZqJwhQr
uY0/NpZGY+VZKhW4mZekKePRREj+vZaysfra2c+z0O5qpgBVOwbKCM7TxQOimU0H
ICYf9GE5a5BNHtrtQdaXyG1t3iuc84LiehGdnkEExPVvrPT7xX3vlzOdW0fzdyFZ
aArwfqGCwT3e+9mEN6vCgmADPQIDAQABo1MwUTAdBgNVHQ4EFgQUt92WZdISHMaz
nAj74sFefJyDHmYwHwYDVR0jBBgwFoAUt92WZdISHMaznAj74sFefJyDHmYwDwYD
VR0TAQH/BAUwAwEB/zANBgkqhkiG9w0BAQsFAAOBgQCw50M0F68hRvUwMuJ/mcL6
nX21SnghtZnKhW3++MdRwnyd3r4dIeEjAxADbjlRThd2JyUFWP6+96ztYXl2Vp6/
dl4Kfm/8vZ/5dKr9U6bBP9NmDha3dyqGYVPm1rVapQTSQc8+HG+rDq0a+jOiMNje
CbLmiwAiLPsPR/1mjUrJCg==
-----END CERTIFICATE-----
)";

struct TRecipient {
    ZtKey* Key = nullptr;
    ZtCert* Cert = nullptr;
    TRecipient() {
        char path[] = "/tmp/ztcrypto-fuzz-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0 || write(fd, RecipientKey, sizeof RecipientKey - 1) < 0)
            std::abort();
        close(fd);
        const int rc = LoadPrivateKey(path, "", ZT_FORMAT_PEM, &Key);
        unlink(path);
        ztfuzz::TInput in{reinterpret_cast<const std::uint8_t*>(RecipientCert),
                          sizeof RecipientCert - 1};
        ZtStream stream = ztfuzz::InputStream(in);
        if (rc != ZT_OK || LoadCertFromStream(&stream, ZT_FORMAT_PEM, &Cert) != ZT_OK)
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TRecipient recipient;
    if (size == 0)
        return 0;
    ztfuzz::TInput in{data + 1, static_cast<std::int64_t>(size - 1)};
    ZtStream source = ztfuzz::InputStream(in);
    ztfuzz::TSink sink;
    ZtStream target = ztfuzz::SinkStream(sink);
    DecryptStream(&source, &target, recipient.Key, recipient.Cert, data[0] % 2);
    return 0;
}
