/*
 * Holds the texts shown to the operator and hands them out as wide string literals, so the
 * pointers stay valid for the whole run and nobody frees them. An identifier goes into a switch
 * and comes back as a format: the calling code supplies the values, and the conversions in the
 * literal fix how many there are, in which order and of which type. Changing a conversion
 * therefore means changing its callers too. Line ends belong to the texts and differ: some have
 * \n, some \r\n, and some none, so that more can follow on the line.
 */
#include "app/texts.h"

// The version the banner, the box titles and -version show.
#define VODRA_VERSION L"3.03.000"

// Returns the same literal that the titles and the banner are joined with at compile time, so one
// edit changes them together. VODRA_VERSION has to stay a macro for a wide literal: adjacent
// literals join, a constant variable would not.
const wchar_t* VodraVersion() {
    return VODRA_VERSION;
}

// One case for every identifier and no default, so that a new identifier without
// its text does not compile.
const wchar_t* TextFormat(TextId text) {
    // The check for a missing identifier comes from the compiler's warning on a switch over an
    // enumeration, raised to an error by the build. A default label would silence it.
    switch (text) {
        // Starts with a carriage return and has no line feed, so each new value overwrites the
        // last one: 42 shows as "42% completed." on the same line. The doubled percent sign prints
        // as one.
        case TextId::Progress:
            return L"\r%d%% completed.";
        case TextId::ProgressLineEnd:
            return L"\r\n";
        // Returns to the start of the line, covers it with blanks and returns again, so the next
        // text starts at column 0. The blanks must stay at least as many as the 15 characters of
        // "100% completed.", or the end of the old text would remain visible.
        case TextId::ProgressLineWipe:
            return L"\r                     \r";

        case TextId::Banner:
            // The second line is the maker's notice of rights.
            return L"ZQ Corvale Imaging Tool, Version " VODRA_VERSION L"\n"
                   L"Copyright (c) ZQ Corvale. All rights reserved.\n"
                   L"\n";
        case TextId::Usage:
            // "-imgwrite" and "-flatimg" match no option word: ignored, as the system defines.
            return L"Usage:  vodra -devdump\r\n"
                   L"\t\tTo print disk device number and associated CHS parameters.\r\n"
                   L"\r\n"
                   L"\tvodra -imgwrite [-targetdev:n] [<imgfile>]\r\n"
                   L"\t\tTo image a disk with an KRV style file.\r\n"
                   L"\r\n"
                   L"\tvodra -imgcopy [-targetdev:n] [<imgfile>]\r\n"
                   L"\t\tTo copy a disk to an KRV style file.\r\n"
                   L"\r\n"
                   L"\tvodra -flatimg [-targetdev:n] [<imgfile>]\r\n"
                   L"\t\tTo copy a disk to a flat KRV style file.\r\n"
                   L"\r\n"
                   L"\tvodra -flatcopy [-targetdev:n] [<imgfile>]\r\n"
                   L"\t\tTo image a disk with a flat KRV style file.\r\n"
                   L"\r\n"
                   L"or\r\n"
                   L"\tvodra [-targetdev:n] [-y] [-w] [<imgfile>]\r\n"
                   L"\r\n"
                   L"[Optional] Parameter Definitions:\r\n"
                   L"-icmbr:<file>\t\tinserts MBR code from specified bin file.\r\n"
                   L"-icpbr:<file>\t\tinserts PBR code from specified bin file.\r\n"
                   L"-targetdev:n\t\tWhere n=1 (default) thru 9, Sets the disk device number "
                   L"to image.\r\n"
                   L"-y\t\t\t\t\tSuppresses confirmation prompts.\r\n"
                   L"-w\t\t\t\t\tWindowed mode.\r\n"
                   L"<imgfile>\t\t\tSpecifies the image file name [FLASH.IMG].\r\n"
                   L"\r\n";
        case TextId::Version:
            return L"vodra " VODRA_VERSION L"\n";
        // The commit is a second text beside the plain version, so a build that knows no commit
        // can show a line without empty brackets.
        case TextId::VersionWithCommit:
            return L"vodra " VODRA_VERSION L" (commit %s)\n";
        // The limit is passed in and not written here, so the text stays right when the limit
        // changes.
        case TextId::TokenTooLong:
            return L"ERROR: A command line argument is longer than %d characters.\r\n";
        // A notice of a fallback and not an error: the run goes on with the console.
        case TextId::WindowUnavailable:
            return L"The progress window cannot be shown; using the console.\n";
        // Standard input can carry the image or the typed answer, not both: reading YES from it
        // would take bytes out of the image.
        case TextId::StandardInputNeedsYes:
            return L"***ERROR*** The image comes from standard input, which cannot also "
                   L"answer the question: give -y!\n";
        // Has no line end of its own, like DeviceInaccessible further down; on a console the next
        // output would continue on the same line unless one is added.
        case TextId::ImageFileMissing:
            return L"ERROR: The image file does not exist.";
        // The URL texts take the address first and the HTTP status second, up to UrlChanged. A
        // status of 404 here reads "answered HTTP status 404".
        case TextId::UrlStatus:
            return L"***ERROR*** The server of %s answered HTTP status %d.\n";
        // A server without byte ranges typically answers a range request with 200 and the whole
        // body, where a served range gives 206. The status is shown even though the request itself
        // may have succeeded.
        case TextId::UrlNoRanges:
            return L"***ERROR*** The server of %s does not serve byte ranges (HTTP status %d).\n";
        // The body ended before the announced length, so the status can be a good one although the
        // data are incomplete.
        case TextId::UrlShortBody:
            return L"***ERROR*** The server of %s sent less than it announced (HTTP status %d).\n";
        case TextId::UrlBadRange:
            return L"***ERROR*** The server of %s sent other bytes than asked for (HTTP status "
                   L"%d).\n";
        case TextId::UrlChanged:
            return L"***ERROR*** The image at %s changed on the server during the transfer (HTTP "
                   L"status %d).\n";
        // No status exists when no answer arrived, so the second value is the cause as a string
        // and not a number. Passing a status here, as the neighbouring texts want, would make the
        // formatter read a number as a pointer.
        case TextId::UrlNoAnswer:
            return L"***ERROR*** The server of %s did not answer (no HTTP status): %s.\n";
        // Three values in the order address, status, cause; the cause comes last as in
        // UrlNoAnswer, but with the status between.
        case TextId::UrlTransferFailed:
            return L"***ERROR*** The transfer of %s broke off (HTTP status %d): %s.\n";
        // The leading line feed leaves a progress line that has no line end yet. Ctrl-C, which is
        // signal 2, shows as "Interrupted (signal 2)."
        case TextId::Interrupted:
            return L"\nInterrupted (signal %d).\n";
        // Titles carry no line end, since they stand in the title bar of a box and not in a stream
        // of text.
        case TextId::ConfirmTitle:
            return L"ZQ Corvale Imaging Tool, Version " VODRA_VERSION;
        case TextId::ErrorTitle:
            return L"ZQ Tavix Thin Client Imaging Tool, Version " VODRA_VERSION;
        // The same warning as ConfirmWarning, but without breaks inside its sentences, because a
        // message box wraps its text itself. A change to what is erased or restored has to be made
        // in both.
        case TextId::ConfirmBox:
            return L"WARNING! This utility will FORMAT your flash disk and ERASE ALL DATA "
                   L"currently on the disk. It will then RESTORE the operating system to the "
                   L"state captured in the Corvale image file (*.KRV).\r\n\r\nPress OK to "
                   L"continue or CANCEL to abort\r\n";
        // The console does not wrap at words, so the line breaks inside the sentences are set by
        // hand to stay under 80 columns.
        case TextId::ConfirmWarning:
            return L"This utility will FORMAT your flash disk and ERASE ALL DATA currently on "
                   L"the\r\ndisk. It will then RESTORE the operating system to the state "
                   L"captured in the\r\nCorvale image file (*.KRV).\r\n\r\nAre you sure you want "
                   L"to do this?.\r\n\r\n";
        // Ends with a blank and no line end, so that the answer is typed on the same line.
        case TextId::ConfirmPrompt:
            return L"Type NO to exit, or YES to continue: ";
        // Begins with a line end because the prompt is still open when the input ends. End of
        // input counts as a refusal, so a run without an operator does not erase the disk by
        // default.
        case TextId::ConfirmEndOfInput:
            return L"\r\nEnd of input: taken as NO.\r\n";
        // This and RebootNotice differ in how the operator goes on: the OK button of a box here,
        // the enter key of a console there.
        case TextId::RebootBox:
            return L"The system will now be rebooted.\r\n\r\nPress OK to continue...";
        case TextId::RebootNotice:
            return L"The system will now be rebooted.\r\n\r\nPress <enter> to continue...";

        // Six values; the first is decimal and the other five are hexadecimal. In the BS column
        // 512 prints as 0200. The widths are minimums: a larger value widens its column and is not
        // cut. The doubled backslash prints as one.
        case TextId::DeviceGeometry:
            return L"\\DSK%i: TS:%08X BS:%04X CYLS:%04X TRKS:%02X SECS:%02X\r\n";
        // Names the disk without the backslash that the geometry line puts before it, which
        // matters to a script that searches for both.
        case TextId::NoDevice:
            return L"DSK%i: <no device>\r\n";

        // The code in brackets prints as eight hexadecimal digits, here and in the device texts
        // below: an error code of 5 shows as 00000005, and one of 32 as 00000020.
        case TextId::DeviceOpenFailed:
            return L"***ERROR*** Failed to open \"%s\" (%08X)!\n";
        // The attempt number is part of the text, so each of the two attempts has its own
        // identifier and the operator sees how far the query got.
        case TextId::GeometryAttempt1Failed:
            return L"***ERROR*** (Attempt 1) Failed to get device geometry (%08X)!\n";
        case TextId::GeometryAttempt2Failed:
            return L"***ERROR*** (Attempt 2) Failed to get device geometry (%08X)!\n";
        // A sector size of 0 gets a refusal of its own because later arithmetic divides and
        // multiplies by the sector size; a division by 0 would end the program.
        case TextId::SectorSizeZero:
            return L"***ERROR*** Device \"%s\" reports a sector size of 0!\n";
        case TextId::DeviceCloseFailed:
            return L"***ERROR*** Failed to close device (%08X)!\n";
        case TextId::BufferTooSmall:
            return L"***ERROR*** Buffer is too small!\n";
        case TextId::DeviceReadFailed:
            return L"***ERROR*** Failed to read from device (%08X)!\n";
        case TextId::DeviceWriteFailed:
            return L"***ERROR*** Failed to write to device (%08X)!\n";
        case TextId::DismountFailed:
            return L"***ERROR*** Failed to dismount \"%s\"!\n";
        case TextId::MountFailed:
            return L"***ERROR*** Failed to mount \"%s\"!\n";
        case TextId::FindFirstPartitionFailed:
            return L"***ERROR*** Failed to FindFirstPartition \"%s\"!\n";
        case TextId::MountPartitionFailed:
            return L"***ERROR*** Failed to MountPartition \"%s\"!\n";
        // As long as the host's cache holds the sectors, a read can be answered from memory, so it
        // says nothing about what reached the disk.
        case TextId::CacheDropFailed:
            return L"***ERROR*** Failed to drop the host's cache of the device (%08X)!\n";

        case TextId::DeviceInaccessible:
            return L"ERROR: The target device could not be accessed.";
        // Tells that an operation stopped before its end; the Interrupted text above names the
        // signal instead.
        case TextId::OperationInterrupted:
            return L"***ERROR*** The operation was interrupted!\n";
        case TextId::NoUsableVolume:
            return L"***ERROR*** DSK%d: holds no usable volume now; run the restore again!\n";
        case TextId::VerifyingTarget:
            return L"Verifying the target disk...";
        // The sector is hexadecimal with the l length modifier: sector 4096 shows as 00001000. It
        // must not be read as a decimal number.
        case TextId::VerifyFailed:
            return L"***ERROR*** Verification failed at sector %08lX!\n";
        case TextId::ImageChecking:
            return L"Checking the image...";
        case TextId::ImageChecksumMismatch:
            return L"***ERROR*** The image does not match its checksum file!\n";
        // Gives the cause without the ***ERROR*** prefix, naming the file in quotes. The quotes
        // show where a path with blanks begins and ends.
        case TextId::ChecksumFileUnreadable:
            return L"\"%s\" cannot be read; the image is not restored without its check\n";
        // SHA-256 gives 32 bytes, and two hexadecimal digits a byte make the 64. The two blanks
        // are the separator sha256sum writes for a file read in text mode.
        case TextId::ChecksumFileMalformed:
            return L"\"%s\" is not one line of sha256sum (64 hex digits, two blanks, a name)\n";
        case TextId::ImageHashReadFailed:
            return L"\"%s\" could not be read to the end for its checksum\n";
        case TextId::Sha256OptionMalformed:
            return L"***ERROR*** -sha256: wants the image's SHA-256 as 64 hex digits!\n";
        // Takes the lowest and then the highest level, so the range shown follows the values
        // passed in.
        case TextId::ZstdLevelRefused:
            return L"***ERROR*** -zstd: wants a compression level from %d to %d!\n";
        case TextId::ImageChangedWhileCopied:
            return L"***ERROR*** The image changed while it was being written!\n";
        // The %hs marks the digest as a narrow string, unlike the %s of the paths; the two are not
        // interchangeable in a wide format.
        case TextId::StreamedImageDigest:
            return L"sha256 %hs\r\n";
        // Promises that no image was put in place. The text holds only as long as the checksum
        // file is written before the image gets its final name.
        case TextId::ChecksumWriteFailed:
            return L"\"%s\" could not be written; the image is not put in place without it\n";
        // A companion file left from an earlier image would describe other bytes than the new one,
        // so the new image stays out while the old companion cannot be removed.
        case TextId::CompanionRemoveFailed:
            return L"\"%s\" could not be removed; the new image is not put in place beside it\n";
        // The opposite state to ChecksumWriteFailed: here the image already stands under its name,
        // without a checksum beside it. The two must stay separate, since the operator has to act
        // differently on each.
        case TextId::ImagePlacedWithoutChecksum:
            return L"***ERROR*** The new image (%s) is in place, but its checksum file could not "
                   L"be written beside it!\n";
        // The system's explanation arrives as a narrow string, hence %hs; FileOpenFailedCause
        // mixes a path with %s and a cause with %hs.
        case TextId::ImageWriteFailedCause:
            return L"The image file could not be written: %hs\n";
        case TextId::FileOpenFailedCause:
            return L"\"%s\" could not be opened: %hs\n";
        case TextId::ChecksumFileNotOpened:
            return L"***ERROR*** The checksum file (%s) could not be opened; the image is not "
                   L"restored unchecked!\n";
        case TextId::ImageOpenForReadFailed:
            return L"***ERROR*** Failed to open image file (%s) for read!\n";
        case TextId::ImageOpenForWriteFailed:
            return L"***ERROR*** Failed to open image file (%s) for write!\n";
        case TextId::ImageFileOperationError:
            return L"***ERROR*** Image file operation error\r\n";
        // The same words as InvalidImageFileCrLf below; they differ in the line end alone, so
        // joining them would change the bytes that are output.
        case TextId::InvalidImageFile:
            return L"***ERROR*** Invalid image file!\n";
        case TextId::InvalidImageFileCrLf:
            return L"***ERROR*** Invalid image file!\r\n";
        case TextId::FatalAllocation:
            return L"***ERROR*** fatal allocation error!\r\n";
        // Two long values in hexadecimal: 1000000 sectors print as 000F4240.
        case TextId::TotalSectors:
            return L"Total sectors to be copied = %08lX (%08lX)\n\n";

        case TextId::HeaderReadFailed:
            return L"***ERROR*** read failed while testing for header!\n";
        // A warning and not an error: the image is taken as one without a header, and the text has
        // no line end.
        case TextId::HeaderSignatureMissing:
            return L"WARNING: Header signature not present, assuming NOHEADER!";
        case TextId::HeaderValidating:
            return L"Validating the image header...";

        // The start sector comes first as a long, then the count with at least four digits. The
        // three dots are literal text, not a value to fill in.
        case TextId::CaptureReadFailed:
            return L"***ERROR*** ReadSectors(%08lX,%04X,...) failed!\n";
        // The value stands in the place of fwrite's item count with an item size of 1, so it is a
        // number of bytes.
        case TextId::CaptureChunkWriteFailed:
            return L"***ERROR*** fwrite(pBuffer,1,%ld,ofp) failed!\n";
        case TextId::ProfileHideFailed:
            return L"***ERROR*** Couldn't hide the profile folder on the disk!\n";
        // The value stands where fseek takes its origin, not its offset: SEEK_END usually shows as
        // 2.
        case TextId::CaptureSeekFailed:
            return L"***ERROR*** fseek(ofp, 0, %d) failed!\n";
        // Here the value is the size of a single item, the other way round from
        // CaptureChunkWriteFailed; it is a number of bytes in both.
        case TextId::CaptureHeaderWriteFailed:
            return L"***ERROR*** fwrite(pBuffer,%ld,1,ofp) failed!\n";
        case TextId::CaptureAllocFailed:
            return L"***ERROR*** malloc(%d) failed!\n";
        case TextId::CapturingImage:
            return L"\rCapturing the image...\n";
        // Takes no value but still doubles the percent sign, so it has to go through the formatter
        // as well. Written out raw it would show "0%% completed."
        case TextId::CaptureProgressZero:
            return L"\r0%% completed.";
        case TextId::OpenVolumeFailed:
            return L"***ERROR*** Open Volume failed!\n";
        // The seconds are a long here and in RestoreCompleted, while FlatWriteCompleted below
        // takes an unsigned int. The three are alike to read but not in the argument they need.
        case TextId::FlatCaptureCompleted:
            return L"Completed successfully! (%ld seconds)\n\n";

        case TextId::KrvCopyFailed:
            return L"ERROR: An error occurred, copy failed...\r\n";
        case TextId::SourceMountFailed:
            return L"***ERROR*** Couldn't mount source volume...\r\n";
        case TextId::NoCopyContext:
            return L"ERROR: Couldn't allocate internal copy structure...\r\n";
        case TextId::StampFailed:
            return L"***ERROR*** Couldn't stamp IMAGE.INI!\n";
        case TextId::KrvCopyingAreas:
            return L"Copying folder and data areas...\r\n";
        case TextId::TargetFatAllocFailed:
            return L"ERROR: Couldn't allocate target FAT...\r\n";
        case TextId::TargetRootAllocFailed:
            return L"ERROR: Couldn't allocate target root folder ...\r\n";
        case TextId::TargetClusterAllocFailed:
            return L"ERROR: Couldn't allocate target cluster buffer...\r\n";
        // Has no line end, so that progress output can follow; the carriage return of the Progress
        // text then writes over it.
        case TextId::KrvCopyingVolume:
            return L"Copying volume to KRV file, one moment please...";
        case TextId::SizingVolume:
            return L"Sizing the source volume...\r\n";
        case TextId::KrvOpenFailed:
            return L"***ERROR*** Couldn't open target KRV file...\r\n";

        case TextId::FlatSeekFailed:
            return L"***ERROR*** fseek(ifp, 0, %d) failed!\n";
        case TextId::FlatLengthMismatch:
            return L"***ERROR*** Flat file length does not match sector size!\n";
        case TextId::PerformingFlatcopy:
            return L"Performing FLATCOPY to target device...";
        case TextId::FlatTargetTooSmall:
            return L"***ERROR*** The target disk is too small!\n";
        // The length of a stream cannot be asked for before it ends, whereas a file can be
        // measured. Without the length from the header there is no way to tell beforehand whether
        // the image fits the disk.
        case TextId::FlatStreamWithoutHeader:
            return L"***ERROR*** A flat image from standard input must begin with its image "
                   L"header, which gives its length; write an image without one from a file!\n";
        case TextId::ImgReadError:
            return L"***ERROR*** Error reading the IMG file!\n";
        case TextId::DiskWriteError:
            return L"***ERROR*** Error writing to the disk device!\n";
        case TextId::FlatWriteCompleted:
            return L"Operation completed successfully in %u seconds!\n";

        // Start and length use different bases: a directory of 32 sectors at sector 32 shows as
        // "at 00000020 (32 sectors)".
        case TextId::DirectoryOutsideImage:
            return L"***ERROR*** Directory at %08lX (%lu sectors) lies outside the image!\n";
        case TextId::FixupAllocFailed:
            return L"RARAROVA: WRIMG: Fatal allocation error.\r\n";
        case TextId::FixupReadFailed:
            return L"***ERROR*** ReadSectors(%08lX,%04X,pBuffer,%04X) failed!\n";
        case TextId::FolderNamesRoot:
            return L"***ERROR*** A folder without clusters names the root!\n";
        // Clusters print in hexadecimal in this group of texts: cluster 4660 shows as 1234.
        case TextId::ClusterDoesNotFit:
            return L"***ERROR*** Cluster %04X does not fit the target volume!\n";
        // The length comes first and in decimal, the start cluster second and in hexadecimal: 16
        // clusters from cluster 16 read "Run of 16 clusters at 0010". Swapped arguments would
        // still print plausible numbers.
        case TextId::RunDoesNotFit:
            return L"***ERROR*** Run of %lu clusters at %04X does not fit the target!\n";
        // In a sound FAT volume a cluster belongs to one file or folder at most; a second claim
        // means two chains would overwrite each other's data.
        case TextId::ClusterClaimedTwice:
            return L"***ERROR*** Cluster %04X is claimed twice!\n";
        case TextId::DirectoriesTooDeep:
            return L"***ERROR*** Directories nested deeper than %u levels!\n";
        // A stream is read forwards and cannot go back. With the stream already at sector 80
        // (hexadecimal), a directory at sector 40 can no longer be fetched.
        case TextId::DirectoryBehindPass:
            return L"***ERROR*** Directory at %08lX lies behind the sectors already read from "
                   L"the stream!\n";
        case TextId::FixupWriteFailed:
            return L"***ERROR*** WriteSectors(%08lX,%04X,pDirBuffer,%04X) failed!\n";
        case TextId::BiosCheck:
            return L"BIOS = (%s), ih.targetBIOS = %s\n";
        case TextId::SystemNotSupported:
            return L"***ERROR*** The system is not supported by the image!\n";
        // The way out is named in the text, because the same image can be restored from a file,
        // whose length is known, or from a URL.
        case TextId::KrvImageFromStream:
            return L"***ERROR*** A KRV image cannot be restored from standard input without "
                   L"its image header, which gives its length. Give the image as a file or a "
                   L"URL!\n";
        // The size of a compressed file says nothing reliable about the length it unpacks to, so
        // the header has to give that length even when the image comes from a file.
        case TextId::CompressedImageWithoutHeader:
            return L"***ERROR*** A compressed image must begin with its image header, which "
                   L"gives its length; write an image without one uncompressed!\n";
        // Reading twice needs a source that can start again. A pipe hands out its bytes once, so
        // after the check nothing would be left to write.
        case TextId::CheckFirstFromStream:
            return L"***ERROR*** -checkfirst reads the image twice, which standard input "
                   L"cannot give. Give the image as a file or a URL, or leave -checkfirst "
                   L"out!\n";
        case TextId::ImageMbrReadFailed:
            return L"***ERROR*** Couldn't read IMG MBR!\n";
        case TextId::ImageMbrInvalid:
            return L"***ERROR*** invalid settings in image file MBR.\r\n";
        // This text and TargetTooSmall tell the same condition but differ in wording and line end,
        // and FlatTargetTooSmall has a third form. A search for one of them in saved output does
        // not find the others.
        case TextId::TargetTooSmallFatal:
            return L"***ERROR*** FATAL: Target disk is too small.\r\n";
        case TextId::ImagePbrReadFailed:
            return L"***ERROR*** Couldn't read IMG PBR!\n";
        case TextId::TargetTooSmall:
            return L"***ERROR*** Target disk is too small.\n";
        case TextId::MbrCodeReadFailed:
            return L"***ERROR*** Couldn't read MBR code block from file.\n";
        case TextId::FixupFailed:
            return L"***ERROR*** error while updating FATs and directories....\n";
        case TextId::PbrCodeReadFailed:
            return L"***ERROR*** Couldn't read BOOTSECTOR code block from file.\n";
        case TextId::MbrWriteFailed:
            return L"***ERROR*** Couldn't write MBR to disk.\n";
        case TextId::PbrWriteFailed:
            return L"***ERROR*** Couldn't write PBR to target disk.\n";
        case TextId::ExtractingImage:
            return L"Extracting the image...";
        case TextId::RestoreCopyingAreas:
            return L"Copying folder and data areas....\r\n";
        case TextId::DataReadFailed:
            return L"***ERROR*** error while reading data area from IMG file....\n";
        case TextId::DataWriteFailed:
            return L"***ERROR*** error while writing data to target disk....\n";
        case TextId::PostProcessing:
            return L"Post-processing allocation structures....";
        case TextId::FatWriteFailed:
            return L"***ERROR*** While writing fixed up FAT";
        case TextId::RestoreCompleted:
            return L"Completed successfully! (%ld seconds)\r\n";

        case TextId::VirtualAllocFailed:
            return L"***ERROR*** VirtualAlloc failed (%08X)!\n";
        case TextId::VirtualCopyFailed:
            return L"***ERROR*** VirtualCopy failed (%08X)!\n";
        case TextId::SmbiosNotFound:
            return L"***ERROR*** SMBIOS was not found!\n";
        // The count is hexadecimal too: 40 structures print as 0028.
        case TextId::SmbiosTable:
            return L"wStructCount = %04X, lpbySMBIOSTable = %lp\n";
        case TextId::SmbiosType0:
            return L"lpbySMBIOSStruct_Type0 = %lp\n";
        case TextId::SmbiosType0NotFound:
            return L"***ERROR*** An SMBIOS structure of type 0 was not found!\n";

        // The four refusals of -pm: each name the descriptor by its number, since an inherited
        // descriptor has no path the operator gave.
        case TextId::CallerNotOpen:
            return L"***ERROR*** -pm:%d is not an open descriptor!\n";
        case TextId::CallerIsDisk:
            return L"***ERROR*** -pm:%d is a disk, not a calling program's channel!\n";
        case TextId::CallerIsFolder:
            return L"***ERROR*** -pm:%d is a folder, not a calling program's channel!\n";
        // Writing messages for the caller into a file the run itself opens would mix them with
        // that file's contents.
        case TextId::CallerIsOwnFile:
            return L"***ERROR*** -pm:%d is a file this run opens itself!\n";
        case TextId::DiskInUse:
            return L"***ERROR*** DSK%d: is in use by another job!\n";
        // The refusals of an output path name the kind of file found there, so that the operator
        // sees why the path is not taken although it exists.
        case TextId::OutputIsDisk:
            return L"\"%s\" is a disk of this system; no image is written there\n";
        case TextId::OutputIsDevice:
            return L"\"%s\" is a device node; no image is written there\n";
        case TextId::OutputIsFifo:
            return L"\"%s\" is a FIFO; no image is written there\n";
        case TextId::OutputIsSocket:
            return L"\"%s\" is a socket; no image is written there\n";
        case TextId::OutputIsFolder:
            return L"\"%s\" is a folder; no image is written there\n";
        // On POSIX systems, putting a new file in place by renaming needs write permission on the
        // folder and not on the old file. The old file's own permission therefore has to be asked
        // for separately.
        case TextId::OutputNotWritable:
            return L"\"%s\" may not be written by this user; it is not replaced\n";

        case TextId::MountReadFailed:
            return L"***ERROR*** The source volume could not be read.\n";
        case TextId::MountNoPartition:
            return L"***ERROR*** Partition entry 1 is empty: the disk has no partition table, "
                   L"or its volume is not in the first entry.\n";
        // In a partition entry the sector byte keeps the sector in its low six bits and cylinder
        // bits 8 and 9 in the top two. A byte of 41 is sector 1 with bit 8 set, so the cylinder is
        // 256 or more.
        case TextId::MountChsStartBeyond:
            return L"***ERROR*** Partition entry 1 starts beyond cylinder 255 (CHS sector byte "
                   L"%02X).\n";
        // A FAT directory entry takes 32 bytes, so a smaller sector could not hold one; a sector
        // of 512 bytes holds 16.
        case TextId::MountSectorSize:
            return L"***ERROR*** The volume's sectors of %u bytes are no power of two of 32 "
                   L"bytes or more.\n";
        case TextId::MountNoClusterSize:
            return L"***ERROR*** The volume has 0 sectors per cluster.\n";
        // The count of clusters decides the FAT type: 4085 to 65524 is FAT16, fewer is FAT12. The
        // limits also stand in MountFat12, and both texts have to agree.
        case TextId::MountFat32:
            return L"***ERROR*** The volume is FAT32; only FAT16 volumes (4085 to 65524 "
                   L"clusters) are captured.\n";
        case TextId::MountFat12:
            return L"***ERROR*** The volume is FAT12 (%lu clusters); only FAT16 volumes (4085 "
                   L"to 65524 clusters) are captured.\n";
        case TextId::MountNoReservedSectors:
            return L"***ERROR*** The volume has no reserved sectors.\n";
        case TextId::MountNoFat:
            return L"***ERROR*** The volume has no FAT.\n";
        // FAT16 entries take 2 bytes, so 65536 of them fill 131072 bytes, which is 256 sectors of
        // 512 bytes. A larger FAT would hold entries no cluster number can reach.
        case TextId::MountFatTooLarge:
            return L"***ERROR*** The volume's FAT of %u sectors is larger than 65536 entries "
                   L"need.\n";
        case TextId::MountNoRootDirectory:
            return L"***ERROR*** The volume has no root directory entries.\n";
        // The volume's own value comes first and the partition's second, the same order as in
        // HiddenSectorsTaken, which reports the difference without refusing the volume.
        case TextId::MountHiddenSectorsDiffer:
            return L"***ERROR*** The volume's hidden sectors (%lu) differ from its partition's "
                   L"start (%lu).\n";
        case TextId::MountClusterTooLarge:
            return L"***ERROR*** The volume's clusters of %lu bytes are too large.\n";
        // 65535 is the largest value of 16 bits; a FAT or root directory beyond it has no sector
        // number of that width.
        case TextId::MountBeyondSector65535:
            return L"***ERROR*** The volume's FAT or root directory lies beyond sector "
                   L"65535.\n";
        case TextId::MountBeyondPartition:
            return L"***ERROR*** The volume's data area begins beyond the end of its "
                   L"partition.\n";
        case TextId::MountNoMemory:
            return L"***ERROR*** No memory for the volume's FAT and root directory.\n";
        case TextId::LayoutSectorSize:
            return L"***ERROR*** The volume's sectors are %u bytes; a KRV image holds sectors "
                   L"of 512 bytes.\n";
        case TextId::LayoutFatOnBootSector:
            return L"***ERROR*** The volume's FAT begins at sector %u, where a KRV image keeps "
                   L"its boot sector (sector 32).\n";
        // With the 512-byte sectors a KRV image holds, 64 sectors make a cluster of 32768 bytes.
        case TextId::LayoutClusterTooLarge:
            return L"***ERROR*** The volume has %u sectors per cluster; a KRV image carries "
                   L"at most 64.\n";
        case TextId::VolumeSectorSizeDiffers:
            return L"***ERROR*** The volume's sectors are %u bytes, the device's %u bytes.\n";
        // Sectors per track times heads gives the size of a cylinder: 63 and 255 make 16065
        // sectors, too many for a disk of 16000. The disk's size is the third value.
        case TextId::CylinderBeyondDisk:
            return L"***ERROR*** A cylinder of %lu sectors per track (the start of partition "
                   L"entry 1) and %lu heads is larger than the disk of %lu sectors.\n";
        case TextId::PathTooLong:
            return L"***ERROR*** A path on the volume is longer than %d characters.\n";
        // Concerns the file system that holds the image file, not the disk being imaged, which has
        // its own text for being too small.
        case TextId::ImageDiskFull:
            return L"***ERROR*** No space left on the image's file system.\n";
        case TextId::WalkReadFailed:
            return L"***ERROR*** A cluster of a folder or file on the volume could not be read.\n";
        // A chain that loops would be followed without end; one that leaves the clusters in use
        // leads to data that belong to no file.
        case TextId::WalkBadChain:
            return L"***ERROR*** A cluster chain on the volume loops or leaves the clusters in "
                   L"use.\n";
        // A loop between folders and not within one chain: each chain can be sound while a
        // subfolder's entry points back at its parent, so the chain check alone does not find it.
        case TextId::WalkEntersWalkedDir:
            return L"***ERROR*** A folder entry on the volume leads back into a folder that "
                   L"contains it.\n";
        // The pair with WalkDiskWriteFailed keeps apart which side failed: the image file here,
        // the mounted volume there.
        case TextId::WalkImageWriteFailed:
            return L"***ERROR*** A write to the image failed.\n";
        case TextId::WalkDiskWriteFailed:
            return L"***ERROR*** A write to the volume failed.\n";
        case TextId::WalkNoMemory:
            return L"***ERROR*** No memory for a folder of the volume.\n";
        case TextId::LayoutOneSectorCluster:
            return L"***ERROR*** The volume has clusters of 1 sector, which no restore can lay "
                   L"out; capture it with -flatcopy.\n";

        // The options of this block stand apart from the Usage text, which can so be kept
        // unchanged. The -key: entry narrows the set of trusted keys and cannot widen it; a set
        // with no key in common gives TrustedKeysDisjoint.
        case TextId::UsageAdded:
            return L"-verify\t\t\t\tReads the written disk back and compares it (restore, "
                   L"writeflat).\r\n"
                   L"-delta\t\t\t\tWrites only the sectors that differ from the disk (restore, "
                   L"writeflat).\r\n"
                   L"-checkfirst\t\t\tChecks the whole image before the first write (restore, "
                   L"writeflat).\r\n"
                   L"-sha256:<hex>\t\t\tThe image's SHA-256, in place of <imgfile>.sha256.\r\n"
                   L"-checksum:<file>\t\tThe image's checksum file, in place of "
                   L"<imgfile>.sha256.\r\n"
                   L"-signed:<file>\t\t\tIts minisign signature, in place of <checksum "
                   L"file>.minisig.\r\n"
                   L"-key:<file>\t\t\tTrusts only these minisign keys (within "
                   L"VODRA_TRUSTED_KEYS).\r\n"

                   L"-report:<file>\t\t\tAppends the run's record (one JSON line) to <file>.\r\n"
                   L"\r\n"
                   L"\tvodra -inspect [-json] [<imgfile>]\r\n"
                   L"\t\tTo show what an image file holds and whether it can be restored.\r\n"
                   L"\r\n"
                   L"\tvodra -extract:<folder> [<imgfile>]\r\n"
                   L"\t\tTo copy the files of an image file into a new folder.\r\n"
                   L"\r\n";
        case TextId::UsageVersion:
            return L"\tvodra -version\r\n"
                   L"\t\tTo print the version and the commit the program was built from.\r\n"
                   L"\r\n";
        case TextId::InspectImageFile:
            return L"Image file: %s (%lu bytes)\n";
        // Seven values, with the kind as a word and again as a number. The last two are long, the
        // four before them plain unsigned.
        case TextId::InspectHeader:
            return L"Header: %s image (kind %u), %u-byte sectors, %u sectors per track, %u heads, "
                   L"%lu cylinders, %lu sectors\n";
        // The three kind names are fragments without a line end that fit before the word "image"
        // in the header line, as in "Header: KRV image (kind ...".
        case TextId::InspectKindKrv:
            return L"KRV";
        case TextId::InspectKindFlat:
            return L"flat";
        case TextId::InspectKindOther:
            return L"KRV (unknown kind)";
        // A bare image is still accepted, and the brackets tell how a restore treats it;
        // InspectInvalidHeader is for a header that is there but does not check out.
        case TextId::InspectNoHeader:
            return L"Header: none (a bare image, restored as a KRV image)\n";
        case TextId::InspectInvalidHeader:
            return L"Header: present, but its sum or its size field is wrong\n";
        case TextId::InspectTargetBios:
            return L"Target BIOS: %hs\n";
        // Eight unsigned values of the same type, so the compiler cannot notice two that are
        // swapped. The last two are the clusters in use and the total, in that order.
        case TextId::InspectVolume:
            return L"Volume: %u bytes per sector, %u sectors per cluster, %u FATs of %u sectors, "
                   L"%u root entries, data from sector %u, %u of %u clusters in use\n";
        case TextId::InspectNoVolume:
            return L"Volume: none that can be read\n";
        case TextId::InspectTreeHeading:
            return L"Files (modified, attributes, size, first cluster, path):\n";
        // The columns follow the heading above. Ten digits hold the largest 32-bit size,
        // 4294967295, and five hold any 16-bit cluster number. The path comes last, so its length
        // does not move another column.
        case TextId::InspectEntry:
            return L"  %04u-%02u-%02u %02u:%02u:%02u  %hs  %10lu  %5u  %s\n";
        case TextId::InspectNoEntries:
            return L"  (none)\n";
        case TextId::InspectRestorable:
            return L"Restorable.\n";
        case TextId::BlankEntryName:
            return L"***ERROR*** An entry in %s has a blank name!\n";

        case TextId::ExtractingFiles:
            return L"Extracting the files of the image...";
        // Files, folders, destination, seconds: the string stands between the numbers, so its
        // place in the argument list must be kept.
        case TextId::ExtractCompleted:
            return L"Extracted %lu files and %lu folders into %s (%ld seconds).\n";
        case TextId::ExtractNoVolume:
            return L"***ERROR*** The image holds no FAT16 volume that can be read!\n";
        // The name is printed last and without quotes, so trailing blanks in it cannot be seen.
        case TextId::ExtractNameRefused:
            return L"***ERROR*** The image holds a name that cannot be written into a folder: %s\n";
        case TextId::ExtractDataMissing:
            return L"***ERROR*** The data of %s lie outside the image!\n";
        case TextId::ExtractWriteFailed:
            return L"***ERROR*** Could not write %s into the folder!\n";
        case TextId::ExtractFolderNotEmpty:
            return L"***ERROR*** The folder %s is not empty!\n";
        case TextId::ExtractFolderNotFolder:
            return L"***ERROR*** %s is not a folder!\n";
        // A link on the path would send the files to another place than the folder named, so the
        // text covers the parent folders as well as the last one.
        case TextId::ExtractFolderLink:
            return L"***ERROR*** The folder %s, or a folder on its path, is a symbolic link!\n";
        case TextId::ExtractFolderFailed:
            return L"***ERROR*** The folder %s cannot be made!\n";
        case TextId::StreamNotKept:
            return L"***ERROR*** The image from standard input could not be kept for "
                   L"inspection!\n";
        // This and the two texts after it separate the causes: making the file, filling it, and
        // reading the input. Two concern the temporary folder, the third the sender.
        case TextId::StreamKeepNoFile:
            return L"No temporary file could be made in \"%s\": %s\n";
        case TextId::StreamKeepWriteFailed:
            return L"The temporary file in \"%s\" could not take the whole image: %s\n";
        case TextId::StreamKeepReadFailed:
            return L"Standard input could not be read to its end: %s\n";
        // A zstd decoder has to keep the last window of output in memory. The limit is given in
        // MiB and not in bytes: 128 shows as "128 MiB", and a byte count would be wrong by a
        // factor of 1048576.
        case TextId::ZstdWindowTooLarge:
            return L"***ERROR*** The compressed image needs more memory than the %d MiB "
                   L"window a restore allows!\n";
        // The ratio arrives as finished text, so its rounding is settled by whoever builds the
        // string and not by this format.
        case TextId::InspectStored:
            return L"Stored: %lu bytes (%s) for %lu bytes of image, ratio %s\n";
        case TextId::ZstdStreamFailed:
            return L"The compressed image cannot be read on: %s (%s)\n";
        case TextId::ImageNotSigned:
            return L"***ERROR*** The image is not signed by a trusted key!\n";
        // Path, reason and key id; the last two are narrow strings. Here the signature file exists
        // but does not count, where ImageNotSigned gives the overall result.
        case TextId::SignatureRefused:
            return L"\"%s\" does not vouch for the image: %hs (key id %hs)\n";
        case TextId::TrustedKeysRefused:
            return L"***ERROR*** The trusted keys in %s cannot be used: %hs!\n";
        case TextId::TrustedKeysDisjoint:
            return L"***ERROR*** No key in %s is one of the keys VODRA_TRUSTED_KEYS trusts!\n";

        case TextId::ImageIsDeviceNode:
            return L"***ERROR*** %s is a device, not an image file!\n";
        // Using a disk as its own image would read sectors the run is overwriting.
        case TextId::ImageIsTargetDisk:
            return L"***ERROR*** %s is DSK%d: itself, not an image to write onto it!\n";
        case TextId::ImageHoldsNoSectors:
            return L"***ERROR*** The image holds no sectors to write!\n";
        // The disk's sector size comes before the image's. With 4096 and 512 every sector number
        // would stand for a different byte position on each side.
        case TextId::DiskSectorSizeMismatch:
            return L"***ERROR*** DSK%d: has sectors of %u bytes, the image sectors of %u bytes!\n";
        // In a FAT folder other than the root the first two entries are . for itself and .. for
        // its parent; the same names elsewhere would make a walk go in circles.
        case TextId::MisplacedDotEntry:
            return L"An entry named . or .. (first cluster %u) stands where a folder's own "
                   L"two do not\n";
        // FAT itself records a size of 0 for folders, so a folder copied by ordinary means trips
        // this rule. The KRV format asks for more than a plain volume does.
        case TextId::FolderWithoutSize:
            return L"The folder at cluster %u has no size, which every folder of a KRV image "
                   L"has\n";
        // A FAT file without data has first cluster 0, which is right for a size of 0. A file of
        // 100 bytes needs at least one cluster, so the two fields contradict each other.
        case TextId::FileWithoutCluster:
            return L"A file of %lu bytes has no first cluster\n";
        // Start first and length second, both in decimal, the reverse of RunDoesNotFit.
        case TextId::RunNotInImageFat:
            return L"The run from cluster %u of %u clusters is not one chain in the image's "
                   L"FAT (its entry %u)\n";

        // The path is that of the report file, from -report: or VODRA_REPORT, not of the image.
        case TextId::RunRecordNotWritten:
            return L"The run's record could not be appended to \"%s\"\n";

        // Informs and does not refuse: the partition's start wins over the volume's own field, and
        // the text says which one was used.
        case TextId::HiddenSectorsTaken:
            return L"The volume's hidden sectors (%lu) differ from its partition's start (%lu); "
                   L"the volume is read at the partition's start.\n";
        // The accepted pages are spelled out here, so a change to the set needs this sentence
        // changed as well.
        case TextId::CodePageUnknown:
            return L"***ERROR*** VODRA_CODEPAGE names the code page \"%s\", which is not one of "
                   L"437, 737, 775, 850, 852, 855, 857, 860, 861, 862, 863, 864, 865, 866, 869 "
                   L"and 874!\n";

        case TextId::SigningKeyRefused:
            return L"***ERROR*** The secret key (%s) cannot sign the image!\n";
        // Gives the reason behind SigningKeyRefused, with the path as %s and the reason as %hs.
        case TextId::SigningKeyCause:
            return L"The secret key \"%s\" is refused: %hs\n";
        // The signature covers the checksum file and not the image directly; without that file
        // there is nothing to sign.
        case TextId::SigningNeedsChecksumFile:
            return L"***ERROR*** -sign: signs the checksum file, which an image on standard "
                   L"output does not get!\n";
        // Makes the same promise as ChecksumWriteFailed, so the signature too has to be written
        // before the image gets its final name.
        case TextId::SignatureWriteFailed:
            return L"\"%s\" could not be written; the image is not put in place without it\n";
        case TextId::ChecksumFileSigned:
            return L"Signed \"%s\" with the key %hs\n";
        case TextId::InspectNoSignature:
            return L"Signature: none\n";
        case TextId::InspectSignatureUnreadable:
            return L"Signature: %s cannot be read\n";
        case TextId::InspectSignatureMalformed:
            return L"Signature: %s is not a minisign signature (%hs)\n";
        case TextId::InspectSignature:
            return L"Signature: key %hs (%hs), trusted comment: %s\n";
        // The three outcomes are kept apart on purpose of meaning: verified, not checked because
        // no keys are set, and checked but failed. The middle one is no statement about the
        // signature itself.
        case TextId::InspectSignatureVerified:
            return L"Signature verified by a trusted key\n";
        case TextId::InspectSignatureNotChecked:
            return L"Signature not checked: no trusted keys are set\n";
        case TextId::InspectSignatureNotVerified:
            return L"Signature NOT verified: %hs\n";
    }
    // Reached for a value that matches no case, such as a number cast to TextId. The result is an
    // empty text and never null, so it can be formatted like the others.
    return L"";
}
