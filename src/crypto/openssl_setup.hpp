// How a run of the installer sets OpenSSL up.
#pragma once

namespace vexa {

// To be called first thing in main, before any other use of OpenSSL, by a
// program that runs once and exits. OpenSSL still reads its configuration
// at first use, as it would otherwise, so a FIPS or security policy set
// there applies. Two things a run never needs are left out: the table of
// cipher names (this program names no cipher), and the freeing of
// OpenSSL's memory at exit, which the process's end does anyway. They are
// 2.2 M of the 5.3 M instructions OpenSSL spends setting itself up at the
// first digest, and 0.8 M at exit, of a `verify` of about 20 M.
void prepareOpenSslForOneRun() noexcept;

}  // namespace vexa
