// The signature a site puts on an image's checksum file. With trusted keys set, the
// restore and the flat write take the digest an image must have only from a checksum
// file that one of the keys signed ("<checksum file>.minisig"), read once: the bytes
// whose signature was checked are the bytes the digest is taken from.
#pragma once

#include <string>

#include "base/job_options.h"
#include "base/report.h"
#include "digest/sha256_stream.h"

// True when options carries at least one trusted key.
bool HasTrustedKeys(const JobOptions& options);

// The checksum file of options' image: -checksum: when given, else "<image>.sha256";
// empty for standard input without -checksum:.
std::wstring ChecksumFileOf(const JobOptions& options);

// The signature of that checksum file: -signed: when given, else "<checksum
// file>.minisig"; empty when there is no checksum file.
std::wstring SignatureFileOf(const JobOptions& options);

// With trusted keys: reads the checksum file and its signature, checks that a trusted
// key signed the checksum file's exact bytes and its trusted comment, and takes the
// digest from those bytes. With -sha256: as well, that digest must be the signed one.
// False after the refusal's text (the not-signed error, with one debug line naming the
// cause and the signature's key id; a checksum mismatch for a signed line that is not
// one of sha256sum or that -sha256: contradicts).
bool ReadSignedDigest(Reporter& reporter, const JobOptions& options, Sha256Digest* digest);
