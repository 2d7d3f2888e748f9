#pragma once

namespace kestrovan::hub {

// The class of a TLS connection that failed on the server's certificate.
enum class CertificateProblem { Untrusted, WrongName, Expired };

}  // namespace kestrovan::hub
