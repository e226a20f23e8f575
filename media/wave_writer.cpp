/*
 * Turns blocks of 16-bit PCM into WAV data, appended to a locked file or to an image in memory. A
 * block comes in through WriteTwo, WriteOne or WritePcm; ProduceWaveBytesREC converts it into a
 * scratch buffer, and Append stores the result and then rewrites the header. dataBytes_ ties these
 * steps together: it supplies the header sizes and the file's next write position, and it grows
 * only after bytes are stored. Blocks are kept only after a successful Open. The handle functions
 * at the end choose the class for a type and replace the writer on each open.
 */
#include "media/wave_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>

#include "media/g711_codec.h"
#include "runtime/pcm_samples.h"

namespace {

// WaveFormatREC indexes this table by type, so each row must stand at the position its first field
// names. blockAlign is channels * bitsPerSample / 8 and bytesPerSecond is sampleRate * blockAlign:
// row 7 has 2 * 16 / 8 = 4 and 12000 * 4 = 48000.
constexpr CWaveFormatREC kRows[kRecordTypeCount] = {
    {0, 1, 1, 8000, 16000, 2, 16},   {1, 1, 2, 8000, 32000, 4, 16},    {2, 7, 1, 8000, 8000, 1, 8},
    {3, 7, 2, 8000, 16000, 2, 8},    {4, 6, 1, 8000, 8000, 1, 8},      {5, 6, 2, 8000, 16000, 2, 8},
    {6, 1, 1, 12000, 24000, 2, 16},  {7, 1, 2, 12000, 48000, 4, 16},   {8, 1, 1, 16000, 32000, 2, 16},
    {9, 1, 2, 16000, 64000, 4, 16},  {10, 1, 1, 24000, 48000, 2, 16},  {11, 1, 2, 24000, 96000, 4, 16},
    {12, 1, 1, 48000, 96000, 2, 16}, {13, 1, 2, 48000, 192000, 4, 16},
};

// The RIFF size is a 32-bit field holding data + 38.
constexpr uint64_t kMaxFileData = 0xFFFFFFFFull - (kWaveHeaderBytes - 8);
// An image is handed over as one block of at most INT32_MAX bytes.
constexpr uint64_t kMaxImageData = static_cast<uint64_t>(INT32_MAX) - kWaveHeaderBytes;

// Stores the low byte first whatever the host's byte order, as RIFF requires; bits above 16 are
// dropped.
void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

// A file over RLIMIT_FSIZE must fail its write with EFBIG, not end the process.
void IgnoreFileSizeSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        // A null new action only queries. The disposition belongs to the whole process, so a
        // handler installed elsewhere is left alone and only the default is replaced.
        if (sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGXFSZ, &ignore, nullptr);
        }
    });
}

// Continues after short writes and interrupts. On failure `written` still tells how much reached
// the file, which Append needs to keep the whole frames of a partly written block.
bool WriteAll(int fd, const uint8_t* bytes, std::size_t length, off_t at, std::size_t& written, int& error) {
    written = 0;
    while (written < length) {
        const ssize_t n = pwrite(fd, bytes + written, length - written, at + static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno; giving it a code of its own ends the loop instead of
            // retrying forever.
            error = n < 0 ? errno : ENOSPC;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

uint8_t G711Code(uint16_t tag, int16_t sample) {
    // The same tables as the block encoders: division truncates toward zero.
    const int32_t q = sample / 4;
    // q lies in -8192..8191, and the mask turns negative values into the upper half of the table:
    // sample -5 gives q = -1 and index 16383.
    return tag == 6 ? kALawEncodeTable[static_cast<uint32_t>(q) & 0x3FFF]
                    : kMuLawEncodeTable[static_cast<uint32_t>(q) & 0x3FFF];
}

}  // namespace

const CWaveFormatREC& WaveFormatREC(int32_t type) {
    // The reference points into a static table, so writers can hold it as format_ for their whole
    // life.
    return kRows[type >= 0 && type < kRecordTypeCount ? type : 0];
}

int32_t RateCodeREC(int32_t type) {
    switch (type) {
        case 6:
        case 7:
            return 1;
        case 8:
        case 9:
            return 2;
        case 10:
        case 11:
            return 3;
        case 12:
        case 13:
            return 4;
        // Covers the 8 kHz types 0 to 5 and also unknown types, in step with the fallback to row 0
        // in WaveFormatREC.
        default:
            return 0;
    }
}

void BuildWaveHeaderREC(const CWaveFormatREC& f, uint64_t dataBytes, uint8_t out[kWaveHeaderBytes]) {
    // Clamped before 38 is added below, so the RIFF size cannot wrap. 320 data bytes give the
    // sizes 358 and 320.
    const auto data = static_cast<uint32_t>(dataBytes > kMaxFileData ? kMaxFileData : dataBytes);
    std::memcpy(out, "RIFF", 4);
    Put32(out + 4, data + (kWaveHeaderBytes - 8));
    std::memcpy(out + 8, "WAVEfmt ", 8);
    // The 18 bytes include the empty extension size at offset 36, which puts the data tag at 38
    // and the first sample at 46.
    Put32(out + 16, 18);
    Put16(out + 20, f.formatTag);
    Put16(out + 22, f.channels);
    Put32(out + 24, f.sampleRate);
    Put32(out + 28, f.bytesPerSecond);
    Put16(out + 32, f.blockAlign);
    Put16(out + 34, f.bitsPerSample);
    Put16(out + 36, 0);
    std::memcpy(out + 38, "data", 4);
    Put32(out + 42, data);
}

void ProduceWaveBytesREC(const CWaveFormatREC& f, const int16_t* local, const int16_t* remote,
                         int32_t pcmBytes, std::vector<uint8_t>& out) {
    out.clear();
    // pcmBytes is the length of one stream, and an odd last byte is dropped. 320 bytes are 160
    // samples, which become 640 bytes as stereo PCM, 320 as stereo G.711 and 160 as mono G.711.
    const int32_t samples = pcmBytes / 2;
    if (!local || samples <= 0) return;
    if (!remote) remote = local;  // one stream: both channels (or the mix) are that stream
    const bool stereo = f.channels == 2;
    const int32_t count = stereo ? 2 * samples : samples;
    std::vector<int16_t> pcm(static_cast<std::size_t>(count));
    // The pointer comparison recognises a single stream, so it is copied rather than mixed with
    // itself.
    if (stereo)
        InterleavePcmStereo(local, remote, samples * 2, pcm.data());
    else if (remote == local)
        std::memcpy(pcm.data(), local, static_cast<std::size_t>(samples) * 2);
    else
        MixPcmSaturate(local, remote, samples * 2, pcm.data());
    if (f.formatTag == 1) {
        out.resize(static_cast<std::size_t>(count) * 2);
        std::memcpy(out.data(), pcm.data(), out.size());
        return;
    }
    out.resize(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        out[static_cast<std::size_t>(i)] = G711Code(f.formatTag, pcm[static_cast<std::size_t>(i)]);
}

int CWaveFileWriteALL::TakeWriteError() {
    if (errorTaken_ || error_ == 0) return 0;
    // error_ stays set after it is taken, so NoteWriteError ignores later failures and a disk that
    // stays full is reported once.
    errorTaken_ = true;
    return error_;
}

void CWaveFileWriteALL::WriteTwo(const CSysByteBlock& local, const CSysByteBlock& remote) {
    // The shorter length bounds the reads from both blocks: 320 and 160 bytes write 160 of each,
    // and one empty block means nothing is written.
    const int32_t bytes = local.GetSize() < remote.GetSize() ? local.GetSize() : remote.GetSize();
    if (bytes > 0)
        WritePcm(reinterpret_cast<const int16_t*>(local.GetData()),
                 reinterpret_cast<const int16_t*>(remote.GetData()), bytes);
}

void CWaveFileWriteALL::WriteOne(const CSysByteBlock& block) {
    if (block.GetSize() > 0)
        WritePcm(reinterpret_cast<const int16_t*>(block.GetData()), nullptr, block.GetSize());
}

void CWaveFileWriteALL::NoteWriteError(int error) {
    // A zero code becomes EIO because TakeWriteError reads 0 as no failure.
    if (error_ == 0) error_ = error != 0 ? error : EIO;
}

namespace wavewriter {

// ---- files ----

CFileWriter::CFileWriter(int32_t row) : format_(WaveFormatREC(row)) {}

CFileWriter::~CFileWriter() {
    Close();
}

bool CFileWriter::Open(const char* fileName) {
    Close();
    dataBytes_ = 0;
    if (!fileName || !*fileName) return false;
    IgnoreFileSizeSignal();
    // The second round handles a file that appears after the first open found none. O_EXCL ensures
    // that Create receives only a file made by this call.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(fileName, O_RDWR | O_CLOEXEC);
        if (fd >= 0) return OpenExisting(fd);
        if (errno != ENOENT) return false;
        fd = open(fileName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (Create(fd)) return true;
            // Only this newly created file is removed; an existing file refused by OpenExisting
            // stays in place.
            unlink(fileName);
            return false;
        }
        // Made by someone else between the two opens: look at it again.
        if (errno != EEXIST) return false;
    }
    return false;
}

// Takes over fd: each failure path closes it, which also releases the lock. The lock is taken
// before the size is read, so another writer honouring it cannot change the size in between.
bool CFileWriter::OpenExisting(int fd) {
    struct stat st {};
    uint8_t expected[kWaveHeaderBytes];
    uint8_t header[kWaveHeaderBytes];
    // The comparison covers bytes 0..3 and 8..41 and skips the two size fields, which depend on
    // the amount of data.
    BuildWaveHeaderREC(format_, 0, expected);
    // Another recorder writing it holds the lock: refused, not shared.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < kWaveHeaderBytes || pread(fd, header, sizeof header, 0) != kWaveHeaderBytes ||
        std::memcmp(header, expected, 4) != 0 || std::memcmp(header + 8, expected + 8, 34) != 0) {
        close(fd);
        return false;
    }
    // Only a file of the same type is appended to; a sample cut short (a crash between
    // the data and its header) is trimmed so the channels stay in step.
    uint64_t data = static_cast<uint64_t>(st.st_size) - kWaveHeaderBytes;
    // With blockAlign 4, a file of 1049 bytes holds 1003 data bytes; 1003 % 4 = 3 are cut, leaving
    // 1000.
    data -= data % format_.blockAlign;
    if (data > kMaxFileData) {
        close(fd);
        return false;
    }
    fd_ = fd;
    dataBytes_ = data;
    if (static_cast<uint64_t>(st.st_size) != data + kWaveHeaderBytes &&
        ftruncate(fd_, static_cast<off_t>(data + kWaveHeaderBytes)) != 0) {
        Close();
        return false;
    }
    // Needed even when nothing was trimmed: the old sizes were not compared and may lag behind the
    // data after a crash.
    if (!WriteHeader()) {
        Close();
        return false;
    }
    return true;
}

bool CFileWriter::Create(int fd) {
    // Set first because WriteHeader and Close both work on fd_. dataBytes_ is already 0 from Open.
    fd_ = fd;
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0 || !WriteHeader()) {
        Close();
        return false;
    }
    return true;
}

bool CFileWriter::WriteHeader() {
    uint8_t header[kWaveHeaderBytes];
    BuildWaveHeaderREC(format_, dataBytes_, header);
    std::size_t written = 0;
    int error = 0;
    if (WriteAll(fd_, header, sizeof header, 0, written, error)) return true;
    NoteWriteError(error);
    return false;
}

void CFileWriter::Append(const uint8_t* bytes, std::size_t length) {
    if (fd_ < 0 || length == 0) return;
    // The block is refused whole before anything is written, so the limit never splits it.
    if (dataBytes_ + length > kMaxFileData) {
        NoteWriteError(EFBIG);
        return;
    }
    // Computed from dataBytes_ and not from the end of the file, so leftovers of a failed write
    // are overwritten by the next block.
    const off_t at = static_cast<off_t>(kWaveHeaderBytes + dataBytes_);
    std::size_t written = 0;
    int error = 0;
    if (!WriteAll(fd_, bytes, length, at, written, error)) {
        NoteWriteError(error);
        // Only whole sample frames count; a cut one is taken off again.
        const std::size_t kept = written - written % format_.blockAlign;
        // If 1002 bytes were written and blockAlign is 4, kept is 1000 and the last 2 are cut.
        if (kept != written && ftruncate(fd_, at + static_cast<off_t>(kept)) != 0) {
            // Left as it is: the header below still names only whole frames.
        }
        written = kept;
    }
    if (written == 0) return;
    dataBytes_ += written;
    // Data goes before the header: a crash between them leaves a header naming fewer bytes than
    // exist, which OpenExisting corrects from the file size.
    WriteHeader();
}

void CFileWriter::WritePcm(const int16_t* local, const int16_t* remote, int32_t pcmBytes) {
    ProduceWaveBytesREC(format_, local, remote, pcmBytes, scratch_);
    Append(scratch_.data(), scratch_.size());
}

void CFileWriter::Close() {
    // Makes repeated calls harmless; Open, the failure paths and the destructor all rely on that.
    // dataBytes_ keeps its value after closing.
    if (fd_ < 0) return;
    close(fd_);  // the lock goes with the descriptor
    fd_ = -1;
}

// ---- memory ----

bool CMemWriter::Open() {
    image_.assign(kWaveHeaderBytes, 0);
    // The image is a complete WAV without samples from here on, so FetchImage works before the
    // first block.
    BuildWaveHeaderREC(format_, 0, image_.data());
    dataBytes_ = 0;
    valid_ = true;
    return true;
}

void CMemWriter::Append(const std::vector<uint8_t>& bytes) {
    if (!valid_ || bytes.empty()) return;
    // Keeps the whole image within INT32_MAX, which the cast in FetchImage depends on.
    if (dataBytes_ + bytes.size() > kMaxImageData) {
        NoteWriteError(EFBIG);
        return;
    }
    image_.insert(image_.end(), bytes.begin(), bytes.end());
    dataBytes_ += bytes.size();
    // data() is taken again after the insert, which may have moved the storage.
    BuildWaveHeaderREC(format_, dataBytes_, image_.data());
}

void CMemWriter::WritePcm(const int16_t* local, const int16_t* remote, int32_t pcmBytes) {
    ProduceWaveBytesREC(format_, local, remote, pcmBytes, scratch_);
    Append(scratch_);
}

void CMemWriter::Close() {
    valid_ = false;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(image_);
}

bool CMemWriter::FetchImage(CSysByteBlock& receiver) {
    if (!valid_) return false;
    receiver.ConstructData(image_.data(), static_cast<int32_t>(image_.size()), format_.type);
    return true;
}

}  // namespace wavewriter

namespace {
// Turns a runtime type into a template argument: the fold compares it with each row number and
// builds the one that matches, so type 8 yields T<8>.
template <template <int32_t> class T, class Base, int32_t... Rows>
std::unique_ptr<Base> MakeRow(int32_t type, std::integer_sequence<int32_t, Rows...>) {
    std::unique_ptr<Base> out;
    ((type == Rows ? (out = std::make_unique<T<Rows>>(), 0) : 0), ...);
    if (!out) out = std::make_unique<T<0>>();
    return out;
}
}  // namespace

std::unique_ptr<CWaveFileWriteALL> MakeWaveFileWriter(int32_t type) {
    return MakeRow<CWaveFileWriteRow, CWaveFileWriteALL>(
        type, std::make_integer_sequence<int32_t, kRecordTypeCount>{});
}

std::unique_ptr<CWaveMemWriteALL> MakeWaveMemWriter(int32_t type) {
    return MakeRow<CWaveMemWriteRow, CWaveMemWriteALL>(
        type, std::make_integer_sequence<int32_t, kRecordTypeCount>{});
}

CWaveFileWriterHandle* CreateWaveFileWriter() {
    auto* h = new CWaveFileWriterHandle;
    // This writer is never opened, so Append drops its blocks. A memory handle starts with no
    // writer at all, hence the null tests in the functions below.
    h->writer = MakeWaveFileWriter(0);
    return h;
}

bool OpenWaveFileWriter(CWaveFileWriterHandle* h, const char* fileName, int32_t type) {
    if (!h) return false;
    // Destroying the old writer releases its lock before the new one opens; reopening the same
    // file while that lock was held would be refused.
    h->writer.reset();
    h->writer = MakeWaveFileWriter(type);
    return h->writer->Open(fileName);
}

void WriteWaveFileTwo(CWaveFileWriterHandle* h, const CSysByteBlock& local, const CSysByteBlock& remote) {
    if (h && h->writer) h->writer->WriteTwo(local, remote);
}

void WriteWaveFileOne(CWaveFileWriterHandle* h, const CSysByteBlock& block) {
    if (h && h->writer) h->writer->WriteOne(block);
}

void DestroyWaveFileWriter(CWaveFileWriterHandle* h) {
    delete h;
}

CWaveMemWriterHandle* CreateWaveMemWriter() {
    return new CWaveMemWriterHandle;
}

bool OpenWaveMemWriter(CWaveMemWriterHandle* h, int32_t type) {
    if (!h) return false;
    // Frees the previous image before the new writer is built.
    h->writer.reset();
    h->writer = MakeWaveMemWriter(type);
    return h->writer->Open();
}

bool FetchWaveMemImage(CWaveMemWriterHandle* h, CSysByteBlock& receiver) {
    return h && h->writer && h->writer->FetchImage(receiver);
}

void DestroyWaveMemWriter(CWaveMemWriterHandle* h) {
    delete h;
}
