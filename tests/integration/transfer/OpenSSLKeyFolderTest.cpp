// Key folders as certification centres make them with the openssl command-line tool (not the
// project's helpers): each good one must reach the token, read back by pkcs11-tool; each broken
// one must be refused with its whole sentence and leave the token as it was. brelo-keytool
// drives the wizard's steps as a child process.

#include <gmock/gmock.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "KeyTransferOnToken.h"
#include "brelo_test/Command.h"
#include "core/Encoding.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "demo/GostKeyPair.h"

namespace brelo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Args is taken by value so "openssl" can be put in front of it, which makes Args[1] the
// subcommand named in the message. A failure throws with openssl's standard error, so a fixture
// that could not be made stops the case.
void Openssl(std::vector<std::string> Args, const std::string& Input = "") {
    Args.insert(Args.begin(), "openssl");
    const CommandResult result = RunCommand(Args, Input);
    if (!result.ok())
        throw std::runtime_error("openssl " + Args[1] + " failed: " + result.err);
}

std::string Text(const fs::path& Path) {
    return ReadFileBytes(Path.string());
}

void Put(const fs::path& Path, const std::string& Bytes) {
    // Binary mode keeps "\n" from being translated, which the CR LF case relies on. Any earlier
    // content is truncated.
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Bytes;
}

// The keys and certification centres every folder of this binary shares: 4096-bit keys are
// slow to make, so each is made once.
struct TMaterial {
    // Dir is declared first, so it is built before the paths that are made from it.
    TempDir Dir{"brelo-openssl-ca"};
    fs::path CaKey = Dir / "ca.key", CaCert = Dir / "ca.cer";
    fs::path OtherCaKey = Dir / "other-ca.key", OtherCaCert = Dir / "other-ca.cer";
    fs::path TransportCert = Dir / "transport.cer";
    fs::path UserKey = Dir / "user.pem", UserKey4096 = Dir / "user4096.pem";
    fs::path OtherUserKey = Dir / "other-user.pem";
    fs::path Extensions = Dir / "v3.cnf";

    TMaterial() {
        RequireProgram("openssl", "openssl");
        // Four 2048-bit keys: the two centres', the user's, and a second user's. The last is the
        // transport certificate's key and the mismatched key of KeyOfAnotherCertificate.
        for (const fs::path* key : {&CaKey, &OtherCaKey, &UserKey, &OtherUserKey})
            Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                     key->string()});
        Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096", "-out",
                 UserKey4096.string()});
        // req -x509 gives the centre a random 20-byte serial number by itself.
        const std::vector<std::string> centre{"-addext", "basicConstraints=critical,CA:TRUE",
                                              "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
        std::vector<std::string> ca{
            "req",  "-x509",        "-new",         "-sha256", "-days",
            "3650", "-key",         CaKey.string(), "-subj",   "/C=RU/O=Test Bank/CN=Test CA",
            "-out", CaCert.string()};
        ca.insert(ca.end(), centre.begin(), centre.end());
        Openssl(ca);
        // A second self-signed centre with a bare subject and no -sha256. A folder gets its
        // certificate only when OtherCa is set.
        std::vector<std::string> other{"req",
                                       "-x509",
                                       "-new",
                                       "-days",
                                       "3650",
                                       "-key",
                                       OtherCaKey.string(),
                                       "-subj",
                                       "/CN=Other CA",
                                       "-out",
                                       OtherCaCert.string()};
        other.insert(other.end(), centre.begin(), centre.end());
        Openssl(other);
        Put(Extensions,
            "[v3]\nbasicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=clientAuth,emailProtection\nsubjectKeyIdentifier=hash\n"
            "authorityKeyIdentifier=keyid,issuer\n"
            "certificatePolicies=1.2.643.100.113.1\n");
        // Issued once by the bank centre and copied into every folder as TRANSPORT.CER.
        Issue(OtherUserKey, "TRANSPORT", TransportCert, CaCert, CaKey, 365, true);
    }

    void Issue(const fs::path& Key, const std::string& CommonName, const fs::path& Out,
               const fs::path& Ca, const fs::path& CaKeyFile, int Days, bool V3) const {
        const fs::path request = Out.string() + ".req";
        Openssl({"req", "-new", "-key", Key.string(), "-subj", "/C=RU/O=Test/CN=" + CommonName,
                 "-utf8", "-out", request.string()});
        // Every issued user or transport certificate gets this same fixed 20-byte serial. The
        // centres keep the random ones that req -x509 gives them.
        std::vector<std::string> args{"x509",        "-req",
                                      "-in",         request.string(),
                                      "-CA",         Ca.string(),
                                      "-CAkey",      CaKeyFile.string(),
                                      "-set_serial", "0x7A3F5C2E19D04B8866E1F0A2C4B6D8E0F1325476",
                                      "-days",       std::to_string(Days),
                                      "-sha256",     "-out",
                                      Out.string()};
        if (V3)
            args.insert(args.end(), {"-extfile", Extensions.string(), "-extensions", "v3"});
        Openssl(args);
        fs::remove(request);
    }
};

TMaterial& Material() {
    // Made on the first call and kept until the program ends, so every case shares one set of keys
    // and centres.
    static const std::unique_ptr<TMaterial> material = std::make_unique<TMaterial>();
    return *material;
}

// How one key folder is made.
struct TFolder {
    std::string Login = "USER01";      // as typed in the wizard (upper-cased by the tool)
    std::string FileLogin = "USER01";  // as it stands in the file names
    std::string Password = "secret-1";
    // Each flag picks one variation in MakeFolder. The defaults give an upper-case-named folder, a
    // 2048-bit key as DES3 traditional PEM, a V3 certificate from the bank centre valid 365 days,
    // and no GOST pair.
    bool Rsa4096 = false, Pkcs8Aes = false, V3 = true, LowerCase = false, Crlf = false;
    bool OtherCa = false, Gost = false;
    int Days = 365;
    /// Spoils the made folder (Dir, files by role: "ca", "transport", "cer", "key", "cer2",
    /// "key2").
    std::function<void(const std::map<std::string, fs::path>&)> Spoil;
};

std::map<std::string, fs::path> MakeFolder(const fs::path& Dir, const TFolder& F) {
    TMaterial& m = Material();
    // LowerCase changes the extensions and the CA and TRANSPORT names. The user files take
    // FileLogin as it stands, so a case must set that too.
    const std::string cer = F.LowerCase ? ".cer" : ".CER", key = F.LowerCase ? ".key" : ".KEY";
    std::map<std::string, fs::path> files{
        {"ca", Dir / ((F.LowerCase ? "ca" : "CA") + cer)},
        {"transport", Dir / ((F.LowerCase ? "transport" : "TRANSPORT") + cer)},
        {"cer", Dir / (F.FileLogin + cer)},
        {"key", Dir / (F.FileLogin + key)},
    };
    fs::copy_file(m.CaCert, files["ca"]);
    fs::copy_file(m.TransportCert, files["transport"]);
    const fs::path& userKey = F.Rsa4096 ? m.UserKey4096 : m.UserKey;
    // The certificate's common name is Login as typed, not FileLogin.
    m.Issue(userKey, F.Login, files["cer"], F.OtherCa ? m.OtherCaCert : m.CaCert,
            F.OtherCa ? m.OtherCaKey : m.CaKey, F.Days, F.V3);
    // The key disks' passwords are the Windows-1251 bytes of what the customer types.
    const fs::path password = Dir / ".password";
    // The password reaches openssl through a file. The file: source reads its first line, so the
    // key is encrypted under exactly the Windows-1251 bytes.
    Put(password, Utf8ToCp1251(F.Password) + "\n");
    if (F.Pkcs8Aes)
        Openssl({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", userKey.string(), "-passout",
                 "file:" + password.string(), "-out", files["key"].string()});
    else
        Openssl({"rsa", "-in", userKey.string(), "-des3", "-traditional", "-passout",
                 "file:" + password.string(), "-out", files["key"].string()});
    fs::remove(password);
    // Only the files the openssl tool made get CR LF line ends.
    if (F.Crlf) {
        // Covers only the four files in the map so far, since the GOST pair is added after this
        // pass.
        for (auto& [role, path] : files) {
            std::string crlf;
            for (char c : Text(path)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
            Put(path, crlf);
        }
    }
    // The map names the pair FileLogin.CER2 / .KEY2 with upper-case extensions, whatever LowerCase
    // says.
    if (F.Gost) {
        MakeGostKeyPair(Dir.string(), F.FileLogin, F.Password);
        files["cer2"] = Dir / (F.FileLogin + ".CER2");
        files["key2"] = Dir / (F.FileLogin + ".KEY2");
    }
    // Spoil runs last, on the finished folder, so it can reach every file including the GOST pair.
    // The map returned is what the token's entries are compared with.
    if (F.Spoil)
        F.Spoil(files);
    return files;
}

// One Base64 character in the middle of a GOST file replaced by another, so that the file
// keeps its form.
void ChangeMiddleCharacter(const fs::path& File) {
    std::string text = Text(File);
    // Walks forward from the middle to the first letter or digit, so a newline or '=' is never
    // touched. That character becomes 'A', or 'B' if it already was 'A', so it always changes and
    // stays Base64.
    std::size_t at = text.size() / 2;
    while (!std::isalnum(static_cast<unsigned char>(text[at]))) ++at;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    Put(File, text);
}

// A middle line of the base64 body cut out.
void CutBodyLine(const fs::path& File) {
    std::string text = Text(File);
    // Removes the whole line after the first newline at or past the middle, newline included. For
    // "L1\nL2\nL3\n" with the middle inside L1, "L2\n" goes.
    std::size_t at = text.find('\n', text.size() / 2) + 1;
    text.erase(at, text.find('\n', at) + 1 - at);
    Put(File, text);
}

// The private exponent of the key damaged, the rest left alone: the key decrypts, decodes and
// its modulus is the certificate's. Written back under the folder's password.
void DamagePrivateExponent(const fs::path& Key, const std::string& Password) {
    const fs::path der = Key.string() + ".der", pass = Key.string() + ".pass";
    Put(pass, Utf8ToCp1251(Password) + "\n");
    // The rsa command's traditional DER output is the PKCS#1 structure, whose fields come in a
    // fixed order.
    Openssl({"rsa", "-in", Key.string(), "-passin", "file:" + pass.string(), "-traditional",
             "-outform", "DER", "-out", der.string()});
    std::string bytes = Text(der);
    // SEQUENCE { version, n, e, d, ... }: step over the headers to d's value.
    std::size_t at = 4;
    // Returns the header size and content length of the field at 'at'. A second byte without the
    // top bit is the length itself. Otherwise its low bits count the big-endian length bytes that
    // follow. Example: the modulus field 02 82 01 01 gives count 2, length 0x0101 = 257, header 4.
    const auto skip = [&] {
        std::size_t length = static_cast<unsigned char>(bytes[at + 1]);
        std::size_t header = 2;
        if (length & 0x80) {
            const std::size_t count = length & 0x7F;
            length = 0;
            for (std::size_t i = 0; i < count; ++i)
                length = length << 8 | static_cast<unsigned char>(bytes[at + 2 + i]);
            header += count;
        }
        return std::pair{header, length};
    };
    for (int field = 0; field < 3; ++field) {
        const auto [header, length] = skip();
        at += header + length;
    }
    const auto [header, length] = skip();
    // Changes one byte in the middle of d. The modulus and public exponent stay intact, so only
    // the check that the key's parts agree can fail.
    bytes[at + header + length / 2] ^= 0x5A;
    Put(der, bytes);
    Openssl({"rsa", "-inform", "DER", "-in", der.string(), "-des3", "-traditional", "-passout",
             "file:" + pass.string(), "-out", Key.string()});
    fs::remove(der);
    fs::remove(pass);
}

struct TCase {
    const char* Name;
    TFolder Folder;
    // An empty TypedPassword means the folder's own password is typed.
    std::string TypedPassword = {};  // empty: the folder's password
    /// Whole text the tool prints last on standard error for a refusal; empty: must transfer.
    std::string Refusal = {};
    /// For a transfer: the warning printed, or empty for none.
    std::string Warning = {};
};

void PrintTo(const TCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

// Refusals are built from these fragments. The key-format sentence opens a parenthesis, which each
// case closes after its reason.
const std::string KeySentence = "Неверный формат ключа пользователя. Проверьте ключевую дискету (";
const std::string NewDisk = ". Обратитесь в банк за новой ключевой дискетой";
const std::string WarningAdvice =
    ". Ключи можно перенести, но для работы с банком обратитесь в банк за новым сертификатом";

class OpenSSLKeyFolderTest : public KeyTransferOnToken,
                             public ::testing::WithParamInterface<TCase> {
protected:
    static void SetUpTestSuite() { Material(); }

    // The password goes to standard input with a newline, as if typed.
    CommandResult Tool(const std::string& Login, const std::string& Password) {
        return RunCommand({BRELO_KEYTOOL, "transfer", "--login", Login, "--keys",
                           Folder.path().string(), "--first"},
                          Password + "\n");
    }
    TempDir Folder{"brelo-openssl-folder"};
};

TEST_P(OpenSSLKeyFolderTest, TransfersOrRefusesWithItsSentence) {
    const TCase& c = GetParam();
    const TFolder& f = c.Folder;
    // The tool upper-cases the login, so the starting PIN and the expected message use that form.
    // For example, "петров" becomes "ПЕТРОВ".
    const std::string login = Utf8UpperCase(f.Login);  // as the login field shows it
    PrepareToken("BRELO-01", login);
    const auto files = MakeFolder(Folder.path(), f);
    const std::string typed = c.TypedPassword.empty() ? f.Password : c.TypedPassword;

    const CommandResult run = Tool(f.Login, typed);
    // Neither stream may contain the typed password, whether the case transfers or is refused.
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(typed)));
    if (c.Refusal.empty()) {
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "Ключи пользователя " + login +
                               " перенесены на USB-токен «BRELO-01» (номер " +
                               SerialOf("BRELO-01") + ")\n");
        if (c.Warning.empty())
            EXPECT_THAT(run.err, Not(HasSubstr("Внимание")));
        else
            EXPECT_THAT(run.err, HasSubstr(c.Warning + "\n"));
        // A transfer moves the PIN to the one derived from the typed password, so the block is
        // read with that PIN. Entries 0 to 5 must match the files byte for byte, CR LF ends
        // included.
        const auto entries = TokenEntries("BRELO-01", typed);
        EXPECT_EQ(entries[0], Text(files.at("ca")));
        EXPECT_EQ(entries[1], Text(files.at("transport")));
        EXPECT_EQ(entries[2], Text(files.at("cer")));
        EXPECT_EQ(entries[3], Text(files.at("key")));
        EXPECT_EQ(entries[4], f.Gost ? Text(files.at("cer2")) : "");
        EXPECT_EQ(entries[5], f.Gost ? Text(files.at("key2")) : "");
    } else {
        // A refusal exits 1 with empty standard output, and standard error is exactly the refusal
        // and a newline.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.Refusal + "\n");
        // Untouched: the PIN is still the login's, the key block still empty.
        for (const ByteString& entry : TokenEntries("BRELO-01", login)) EXPECT_EQ(entry, "");
    }
}

// Starts from the default folder and applies one change, so each case states only how it differs.
TFolder With(std::function<void(TFolder&)> Change) {
    TFolder folder;
    Change(folder);
    return folder;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, OpenSSLKeyFolderTest,
    ::testing::Values(
        // Good folders.
        TCase{"LongSerialNumbers", With([](TFolder& f) { f.V3 = false; })},
        TCase{"V3Sha256Rsa4096", With([](TFolder& f) { f.Rsa4096 = true; })},
        TCase{"Pkcs8UnderAes", With([](TFolder& f) { f.Pkcs8Aes = true; })},
        TCase{"LowerCaseNames", With([](TFolder& f) {
                  f.LowerCase = true;
                  f.Login = f.FileLogin = "user01";
              })},
        TCase{"CrlfLineEnds", With([](TFolder& f) { f.Crlf = true; })},
        TCase{"CyrillicLoginAndPassword", With([](TFolder& f) {
                  // The login's case differs from the file names, and the password has a non-ASCII
                  // letter that Windows-1251 contains, so the files must be found and the key
                  // opened under the converted password.
                  f.Login = "петров", f.FileLogin = "Петров", f.Password = "Ёжик-2026";
                  f.Gost = true;
              })},
        // Good folders with a certificate worth a warning: transferred all the same.
        TCase{"CertificateOfAnotherCentre", With([](TFolder& f) { f.OtherCa = true; }), "", "",
              "Внимание: сертификат пользователя выдан не тем центром сертификации, чей "
              "сертификат лежит в папке ключей (CA.CER)" +
                  WarningAdvice},
        TCase{"CertificateEndingSoon", With([](TFolder& f) { f.Days = 10; }), "", "",
              "Внимание: срок действия сертификата пользователя истекает через 10 дней" +
                  WarningAdvice},
        // Broken folders.
        TCase{"EmptyKeyFile",
              With([](TFolder& f) { f.Spoil = [](auto& p) { Put(p.at("key"), ""); }; }), "",
              KeySentence + "Файл секретного ключа пуст" + NewDisk + ")"},
        TCase{"DamagedCertificate",
              With([](TFolder& f) { f.Spoil = [](auto& p) { CutBodyLine(p.at("cer")); }; }), "",
              "Ошибка: Файл сертификата пользователя повреждён" + NewDisk},
        TCase{"DamagedPrivateExponent", With([](TFolder& f) {
                  // The password is captured by value, since Spoil runs later inside MakeFolder
                  // and needs it to reopen and rewrite the key.
                  f.Spoil = [pw = f.Password](auto& p) { DamagePrivateExponent(p.at("key"), pw); };
              }),
              "",
              KeySentence + "Секретный ключ повреждён: его части не согласуются друг с другом" +
                  NewDisk + ")"},
        TCase{"DamagedKeyBody",
              With([](TFolder& f) { f.Spoil = [](auto& p) { CutBodyLine(p.at("key")); }; }), "",
              KeySentence + "Файл секретного ключа повреждён" + NewDisk + ")"},
        TCase{"KeyOfAnotherCertificate", With([](TFolder& f) {
                  f.Spoil = [](auto& p) {
                      const fs::path pass = p.at("key").string() + ".pass";
                      // The other user's key is written under "secret-1", the default password. It
                      // therefore opens with the typed password, and the refusal comes from the
                      // certificate not matching it.
                      Put(pass, "secret-1\n");
                      Openssl({"rsa", "-in", Material().OtherUserKey.string(), "-des3",
                               "-traditional", "-passout", "file:" + pass.string(), "-out",
                               p.at("key").string()});
                      fs::remove(pass);
                  };
              }),
              "",
              KeySentence +
                  "Сертификат пользователя не соответствует секретному ключу. Проверьте, что "
                  "файлы сертификата и ключа взяты с одной ключевой дискеты, или обратитесь в "
                  "банк)"},
        TCase{"DamagedCer2", With([](TFolder& f) {
                  f.Gost = true;
                  f.Spoil = [](auto& p) { ChangeMiddleCharacter(p.at("cer2")); };
              }),
              "", "Ошибка: Сертификат ГОСТ (файл .CER2) повреждён" + NewDisk},
        TCase{"DamagedKey2", With([](TFolder& f) {
                  f.Gost = true;
                  f.Spoil = [](auto& p) { ChangeMiddleCharacter(p.at("key2")); };
              }),
              "",
              "Ошибка: Секретный ключ ГОСТ (файл .KEY2) не открывается этим паролем: он "
              "повреждён или защищён другим паролем" +
                  NewDisk},
        TCase{"WrongPassword", TFolder{}, "Secret 02", "Указан неверный пароль к секретному ключу"},
        TCase{"PasswordOutsideWindows1251", TFolder{}, "Secret ✓",
              "Пароль содержит символ, которого нет в кодировке Windows-1251. Ключевые дискеты "
              "защищены паролями из русских и латинских букв, цифр и знаков препинания: проверьте "
              "раскладку клавиатуры"}),
    [](const ::testing::TestParamInfo<TCase>& Param) { return std::string(Param.param.Name); });

}  // namespace
}  // namespace brelo::test
