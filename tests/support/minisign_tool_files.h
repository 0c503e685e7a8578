// Files made by the minisign tool itself (key A4971E80EA7A3DAA), so the
// formats are checked against more than the tests' own writer.
#pragma once

namespace talvik::testing {

inline constexpr const char* kToolPublicKey =
    "untrusted comment: minisign public key A4971E80EA7A3DAA\n"
    "RWSqPXrqgB6XpLQPf7YIln2A3n2Sufc8AxiHoaQPfVEWlDwSWI6LP1GV\n";
inline constexpr const char* kToolInstaller = "#!/bin/sh\necho real-minisign\n";
// Prehashed, over kToolInstaller.
inline constexpr const char* kToolSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUSqPXrqgB6XpOE4EE2yLxSktqm7Vijy0dFL2D6bFzEpWgOFK1nJYsVkm/YQnsAIRQpAb26tdQXtZYF6dhZD9v0aeP4EQ+vQLQU=\n"
    "trusted comment: file:inst.sh\n"
    "5tzy6m8HD2CL/IpApVQ7Pg7781QfqujAqsMgDxcAaSdtj4HP5yFae/MYagvihZIwf4kmHFgaaMAo4d2VeFAXBA==\n";
// The legacy form, over kToolInstaller.
inline constexpr const char* kToolLegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWSqPXrqgB6XpHepZSnezYDH8uQRmZQSqhVvk5nYpqInpnG+cR66I89b7BJz66n6lYutBUB+0nvELPb8FBEczn+O/qo2IS1fsgI=\n"
    "trusted comment: legacy\n"
    "MynEyF+FCsQl7pFmc92NTDn6uPpxVa98+wx38AUg6VNh6BFiGBjPiFIMDMXIpetPUzbZMT/Hz2noidqRfg1ABQ==\n";

// Made with Debian's minisign 0.11 (key 6A5B58B0E3A02B60), prehashed, over
// kToolInstaller: its default trusted comment, a release's, and an old
// release's.
inline constexpr const char* kToolReleasePublicKey =
    "untrusted comment: minisign public key 6A5B58B0E3A02B60\n"
    "RWRgK6DjsFhbah6IbuLREcn69tskLNI8722R/aa9Qp/RvBAom++mhblz\n";
inline constexpr const char* kToolDefaultCommentSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RURgK6DjsFhbavSiOFScH7kxHq13QqIKPwQk7pBtV1JpkmmOX3PhVQ8t8BqZaoLq76HUJPAcfVV5SGvWi9SYr+HNtWIEVeBmngs=\n"
    "trusted comment: timestamp:1797460215\tfile:inst.sh\thashed\n"
    "tSnJe1R1FUCeo4BwZPRqidxHYRWsOcEbG6ocYTakTuEGoFfAcC/t4HggkiYS0vbPsX933z7gk2RbKt2D+WjyDQ==\n";
inline constexpr const char* kToolReleaseSignature =  // for 2.0.0
    "untrusted comment: signature from minisign secret key\n"
    "RURgK6DjsFhbavSiOFScH7kxHq13QqIKPwQk7pBtV1JpkmmOX3PhVQ8t8BqZaoLq76HUJPAcfVV5SGvWi9SYr+HNtWIEVeBmngs=\n"
    "trusted comment: file:inst.sh version:2.0.0\n"
    "Hd1v2Lz7r4Eoti73uMZ36tsmJm18g6qihwUEYk7nd/Wj8yj+PUkA3iMOBR8iWP4tgFx74icrcsHbmMhyDu7OBw==\n";
inline constexpr const char* kToolOldReleaseSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RURgK6DjsFhbavSiOFScH7kxHq13QqIKPwQk7pBtV1JpkmmOX3PhVQ8t8BqZaoLq76HUJPAcfVV5SGvWi9SYr+HNtWIEVeBmngs=\n"
    "trusted comment: talvik 1.0.0 linux\n"
    "ZCze5/zFXgRownBoK/ckLF32IEEfWISpAemYvbljVWTT9DdqOy8b4N8cxTvjV88Rog6xzoHvEwp8FodwcTfFCA==\n";

}  // namespace talvik::testing
