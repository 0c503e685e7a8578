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

}  // namespace talvik::testing
