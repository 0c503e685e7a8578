// Files made by the minisign tool itself, so the formats are checked against
// more than the tests' own writer: Debian's minisign 0.11 (key
// E877310B928FE347), with a release's trusted comment.
#pragma once

namespace talvik::testing {

inline constexpr const char* kToolPublicKey =
    "untrusted comment: minisign public key E877310B928FE347\n"
    "RWRH44+SCzF36B3ZKFU4jg++PQl6j7OXnsfjLymqqZ6TykZW0zhusOO/\n";
inline constexpr const char* kToolInstaller = "#!/bin/sh\necho real-minisign\n";
// Prehashed, over kToolInstaller, for release 2.0.0.
inline constexpr const char* kToolSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RURH44+SCzF36C/wrWjiv42ZsZL3QXJsHtpqEZc1hxxCWJIAqUJZWdkdzroyhYLLSpWoHIG5yFWAWSO4cwfUMUZ47s6wWEasVAk=\n"
    "trusted comment: file:inst.sh version:2.0.0\n"
    "tndOeIFSMJuJfxjl50RAWn3cl6npRi+HgMJBF804/mjsvhiyvtFiBQD6cShGL7kuNv9zUpNcGlDyJhOO6P4pAA==\n";
// The legacy form, likewise.
inline constexpr const char* kToolLegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWRH44+SCzF36P7doLgt8YRzTmUYwTIBN1bqQWZY5CfAZHZ9+mSqKDjnPzc3sX00pJd8e0y4fa384iWfGHHfmpzaXJlG+KWA4Ao=\n"
    "trusted comment: file:inst.sh version:2.0.0\n"
    "dMkW9GkO9OOJ6ke+L6HeshhhkeN7/lS+KM2+U5UY2G6PAVVikzjZnzFDFt2TLJVZOQaFVye5P8tGXuIkqt3ABA==\n";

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
