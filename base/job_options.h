// What the entry routine hands a job besides its reporter.
#pragma once

#include <vector>

#include "base/types.h"

// A minisign public key (digest/minisign.h); the jobs only hand the list on.
struct MinisignPublicKey;

struct JobOptions {
    // n of the block device DSKn: the job works on.
    i32 deviceNumber = 1;
    const wchar_t* imageFile = L"FLASH.IMG";
    // Boot code files for the restored disk; nullptr when not given.
    const wchar_t* mbrFile = nullptr;
    const wchar_t* pbrFile = nullptr;
    // The host folder an extraction creates; nullptr when not given.
    const wchar_t* extractFolder = nullptr;
    // Extra diagnostic lines ("-d").
    bool debug = false;
    // Read back what a restore or flat write wrote and compare it ("-verify").
    bool verify = false;
    // Read each run of the target before it is written and write only the sectors
    // whose contents change ("-delta").
    bool delta = false;
    // Hash the whole image before the first write, so that an image that does not
    // match leaves the disk untouched ("-checkfirst"); otherwise the copy's own pass
    // is checked and the boot signature written only when the image matched.
    bool checkFirst = false;
    // The image's SHA-256 as 64 hex digits ("-sha256:HEX"), in place of the checksum
    // file beside the image; nullptr when not given.
    const wchar_t* sha256 = nullptr;
    // The capture's compression level ("-zstd:N"; "" for a bare "-zstd"), which makes
    // it write a zstd stream whatever the output's name; nullptr when not given, and
    // then an output name ending in ".zst" asks for the default level.
    const wchar_t* zstdLevel = nullptr;
    // The keys the site trusts (VODRA_TRUSTED_KEYS, narrowed by -key:); nullptr or
    // empty when none are set. With keys, the restore and the flat write write only an
    // image whose checksum file carries a signature by one of them.
    const std::vector<MinisignPublicKey>* trustedKeys = nullptr;
    // The checksum file ("-checksum:FILE") in place of "<image>.sha256", and its
    // signature ("-signed:FILE") in place of "<checksum file>.minisig"; nullptr when
    // not given. Standard input has a checksum file and a signature only through them.
    const wchar_t* checksumFile = nullptr;
    const wchar_t* signatureFile = nullptr;

    // The OEM code page the volume's short names are read in (VODRA_CODEPAGE), for the
    // names -inspect shows and -extract creates.
    u32 codePage = 437;

    // The unencrypted minisign secret key a capture signs its checksum file with
    // ("-sign:FILE"); nullptr when not given.
    const wchar_t* signingKey = nullptr;
};
