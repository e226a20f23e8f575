/*
 * Opens a WAV image or file with libsndfile, checks its format and copies out the samples.
 * LoadMemory does all of it in one call, reading through the Mem callbacks. LoadFile stops after
 * the format check and keeps the file open, so ReadData has to follow before Data and Size return
 * anything. Both loads begin with Reset, which closes a file still open and forgets the earlier
 * wave.
 */
#include "media/wave_source.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstring>

namespace {

bool IsPlayableRate(int rate) {
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

// 0 when the stream is one we play, else the error it earns.
int32_t CheckFormat(const SF_INFO& info) {
    const int major = info.format & SF_FORMAT_TYPEMASK;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    if (major != SF_FORMAT_WAV) return CWaveSource::kErrorRead;
    // PCM of another width is a format error; anything not PCM cannot be read as such.
    if (sub != SF_FORMAT_PCM_16 && sub != SF_FORMAT_PCM_U8 && sub != SF_FORMAT_PCM_24 &&
        sub != SF_FORMAT_PCM_32)
        return CWaveSource::kErrorRead;
    // A 24-bit or stereo PCM file gives 208, while a float WAV has already left with 207 above.
    if (sub != SF_FORMAT_PCM_16 || info.channels != 1 || !IsPlayableRate(info.samplerate))
        return CWaveSource::kErrorFormat;
    return 0;
}

// The samples, at most what the file holds (a data chunk that claims more is cut).
bool ReadSamples(SNDFILE* file, const SF_INFO& info, std::vector<int16_t>& out) {
    out.clear();
    constexpr sf_count_t kChunk = 8192;
    const sf_count_t limit = info.frames > 0 ? info.frames : 0;
    std::vector<int16_t> chunk(kChunk);
    sf_count_t total = 0;
    while (total < limit) {
        const sf_count_t want = limit - total < kChunk ? limit - total : kChunk;
        // A frame is one value only for mono, so CheckFormat has to pass first; more channels
        // would overrun the chunk. A limit of 20000 is read as 8192, 8192 and 3616.
        const sf_count_t n = sf_readf_short(file, chunk.data(), want);
        if (n <= 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        total += n;
        // Size() doubles the count into an int32_t: 1073741823 samples give 2147483646 bytes,
        // which still fits.
        if (out.size() > static_cast<std::size_t>(INT32_MAX / 2)) return false;
    }
    return true;
}

struct MemoryStream {
    const uint8_t* data;
    sf_count_t size;
    // MemSeek and MemRead keep this within 0 to size, so the remaining count is never negative.
    sf_count_t at;
};

sf_count_t MemLength(void* user) {
    return static_cast<MemoryStream*>(user)->size;
}
sf_count_t MemSeek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<MemoryStream*>(user);
    sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->at + offset : m->size + offset;
    if (to < 0) to = 0;
    if (to > m->size) to = m->size;
    m->at = to;
    return to;
}
sf_count_t MemRead(void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<MemoryStream*>(user);
    if (count < 0) return 0;
    const sf_count_t n = m->size - m->at < count ? m->size - m->at : count;
    if (n > 0) std::memcpy(ptr, m->data + m->at, static_cast<std::size_t>(n));
    m->at += n;
    return n;
}
// The stream is opened for reading only; this entry just fills the callback table.
sf_count_t MemWrite(const void*, sf_count_t, void*) {
    return 0;
}
sf_count_t MemTell(void* user) {
    return static_cast<MemoryStream*>(user)->at;
}

}  // namespace

void CWaveSource::Reset() {
    samples_.clear();
    if (file_) sf_close(file_);
    file_ = nullptr;
    fileFrames_ = 0;
    rate_ = -1;
    loaded_ = false;
}

bool CWaveSource::LoadMemory(const uint8_t* block, int32_t byteCount) {
    Reset();
    lastError_ = 0;
    if (!block || byteCount <= 0) return false;
    // The stream lives on this stack frame and libsndfile keeps a pointer to it, so the handle
    // must be closed before returning.
    MemoryStream stream{block, byteCount, 0};
    SF_VIRTUAL_IO io{MemLength, MemSeek, MemRead, MemWrite, MemTell};
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &stream);
    if (!file) return false;
    const bool ok = CheckFormat(info) == 0 && ReadSamples(file, info, samples_);
    sf_close(file);
    if (!ok) {
        samples_.clear();
        return false;
    }
    rate_ = info.samplerate;
    loaded_ = true;
    return true;
}

bool CWaveSource::LoadFile(const char* fileName) {
    Reset();
    lastError_ = 0;
    if (!fileName || !*fileName) {
        lastError_ = kErrorOpen;
        return false;
    }
    // O_CLOEXEC keeps the descriptor, which can stay open until ReadData, out of programs started
    // meanwhile.
    const int fd = open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        lastError_ = kErrorOpen;
        return false;
    }
    SF_INFO info{};
    // SF_TRUE hands the descriptor over, so sf_close closes it as well.
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!file) {
        lastError_ = kErrorRead;
        return false;
    }
    lastError_ = CheckFormat(info);
    if (lastError_ != 0) {
        sf_close(file);
        return false;
    }
    file_ = file;
    fileFrames_ = info.frames;
    rate_ = info.samplerate;
    return true;
}

bool CWaveSource::ReadData() {
    if (loaded_) return true;
    if (!file_) return false;
    SF_INFO info{};
    info.frames = fileFrames_;
    const bool ok = ReadSamples(file_, info, samples_);
    // The file is closed whatever the outcome, so after a failed read a new load is needed. A file
    // without samples counts as a failure.
    sf_close(file_);
    file_ = nullptr;
    if (!ok || samples_.empty()) {
        samples_.clear();
        lastError_ = kErrorRead;
        return false;
    }
    loaded_ = true;
    return true;
}
