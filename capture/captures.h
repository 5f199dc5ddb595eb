// The two captures of a disk into an image file.
#pragma once

#include <optional>
#include <string>

#include "base/job_options.h"
#include "base/report.h"
#include "base/types.h"
#include "digest/minisign.h"
#include "digest/sha256_stream.h"
#include "platform/disks.h"

// Copies DSKn: (options.deviceNumber) sector by sector into a flat image
// (options.imageFile). 0, 3 or 5.
int CaptureFlatImage(Reporter& reporter, const JobOptions& options);

// Whether a capture of DSKn: stamps its IMAGE.INI: only the flash disk's, the volume
// "\Hard Disk" names, carries the capture time.
inline bool StampsImageIni(u8 deviceNumber) {
    return deviceNumber == FLASH_DISK;
}

// Copies the FAT16 volume of DSKn: (options.deviceNumber) into a compact KRV image:
// every live entry and the data of every file, each file and folder on consecutive
// clusters, without the profile folder. targetBios is the volume's KRVBIOS list, or
// nullptr (or empty) for the default list. The image is written as
// "<imageFile>.partial" and takes the place of options.imageFile only when it is
// complete, so a failed capture leaves an existing image of that name as it was and
// no new file behind. The disk is only read: the hidden profile folder and the stamp
// in IMAGE.INI live in an in-memory overlay, and the store is mounted again on every
// path that took it off line. Returns 0 when the image was written; -1 on every
// failure (device, memory, a volume the layout cannot carry or that is damaged, a
// failed read or a failed write of the image), each reported once.
int CaptureKrvImage(Reporter& reporter, const JobOptions& options, const char* targetBios);

// Where a capture writes its image until it is complete: beside the image's name, so
// that a failed capture never destroys an existing image.
std::wstring PartialImageName(const wchar_t* imageFile);

// Where a capture writes the image's checksum file until it is complete.
std::wstring PartialChecksumName(const wchar_t* imageFile);

// Where a capture writes the signature of the checksum file until it is complete.
std::wstring PartialSignatureName(const wchar_t* imageFile);

// Puts the complete, closed image partialImage in place as imageFile, with its
// checksum beside it: writes "<imageFile>.sha256" (one line of sha256sum) of digest,
// the image's SHA-256 as its capture hashed each byte on its way to the file, under
// its partial name onto the medium, then renames the image and the checksum file over
// any older ones, in this order; the image is not read again. False, with the cause
// on the debug output, when a step fails: up to the image's rename an older image and
// its checksum file stay as they were, and the caller removes partialImage; after it
// the older checksum file is removed too. Nothing is left under the partial checksum
// name.
// With signingKey, the checksum file's exact bytes are signed (minisign, prehashed,
// the trusted comment naming the time and the checksum file) into
// "<imageFile>.sha256.minisig", written under its partial name after the checksum
// file's and renamed into place last; when that rename fails, an older signature is
// removed. A signature that cannot be made or written fails the step as a checksum
// file would.
bool PutImageInPlace(Reporter& reporter, const wchar_t* partialImage, const wchar_t* imageFile,
                     const Sha256Digest& digest, const MinisignSecretKey* signingKey = nullptr);

// True when imageFile (or the name the image grows under, or its checksum file's
// names, or with signing its signature's) must not take an image: a disk of the system, a device
// node, a FIFO, a socket, a folder, or an existing file the caller may not write. The reason goes
// to the debug output; the capture then fails with its own could-not-open text before it touches
// anything.
bool OutputNameRefused(Reporter& reporter, const wchar_t* imageFile, bool signing = false);

// The secret key of -sign: (options.signingKey), read before a capture starts. True when
// none is given (*key left empty) or it was read into *key. False, with its own text and
// a debug line of the cause, when it cannot be read, is not an unencrypted minisign
// secret key, or the image goes to standard output, which gets no checksum file to sign.
bool SigningKeyChecked(Reporter& reporter, const JobOptions& options,
                       std::optional<MinisignSecretKey>* key);
