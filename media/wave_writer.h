#pragma once
// WAV writers of call recordings: one file class and one memory class per recording type
// (rate, channels, PCM / A-law / u-law), all writing the same 46-byte RIFF header (an
// 18-byte format block, no fact chunk) whose two sizes are rewritten after every block,
// so a file or image is a valid WAV whenever it is read or the process ends.
//
// A file is created 0600 and held under an exclusive flock while it is written. An
// existing file is appended to only when its header is the one this type writes; a
// sample cut short by an earlier crash is trimmed first. Sizes count in 64 bits and stop
// at the RIFF limit (4 GiB); only bytes that reached the file are counted, and the first
// failure is kept for one report.
//
// A writer belongs to one recording and is used on one thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/byte_buffer.h"

inline constexpr int32_t kWaveHeaderBytes = 46;
inline constexpr int32_t kRecordTypeCount = 14;

// One row of the recording types; any other type records as row 0.
struct CWaveFormatREC {
    int32_t type;
    uint16_t formatTag;  // 1 PCM, 6 A-law, 7 u-law
    uint16_t channels;
    uint32_t sampleRate;
    uint32_t bytesPerSecond;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
};
const CWaveFormatREC& WaveFormatREC(int32_t type);
// The rate code (0..4) the recorder feeds a type with.
int32_t RateCodeREC(int32_t type);
// The header of a type for `dataBytes` of samples.
void BuildWaveHeaderREC(const CWaveFormatREC& format, uint64_t dataBytes, uint8_t out[kWaveHeaderBytes]);

// The interface every writer shares, file or memory. Blocks are 16-bit PCM at the row's
// rate; the two blocks of WriteTwo have the same length.
class CWaveFileWriteALL {
  public:
    virtual ~CWaveFileWriteALL() = default;
    virtual bool Open(const char* fileName) = 0;
    virtual void WriteTwo(const CSysByteBlock& local, const CSysByteBlock& remote);
    virtual void WriteOne(const CSysByteBlock& block);
    virtual void Close() = 0;
    // The same from plain arrays (the recorder's batches): `remote` null for one stream.
    virtual void WritePcm(const int16_t* local, const int16_t* remote, int32_t pcmBytes) = 0;

    // The first failure since opening (errno, EFBIG at the size limit), taken once for
    // its report: 0 when there is none or it was taken already.
    int TakeWriteError();
    uint64_t GetDataBytes() const { return dataBytes_; }

  protected:
    void NoteWriteError(int error);
    uint64_t dataBytes_ = 0;

  private:
    int error_ = 0;
    bool errorTaken_ = false;
};

class CWaveMemWriteALL : public CWaveFileWriteALL {
  public:
    virtual bool Open() = 0;
    bool Open(const char*) override { return Open(); }
    // A copy of the whole image tagged with its type; false (receiver untouched) when the
    // image is not valid.
    virtual bool FetchImage(CSysByteBlock& receiver) = 0;
};

// The bytes a type writes for blocks of PCM: mixed or interleaved, encoded for G.711
// (every whole sample). Empty for empty input.
void ProduceWaveBytesREC(const CWaveFormatREC& format, const int16_t* local, const int16_t* remote,
                         int32_t pcmBytes, std::vector<uint8_t>& out);

namespace wavewriter {

class CFileWriter : public CWaveFileWriteALL {
  public:
    explicit CFileWriter(int32_t row);
    ~CFileWriter() override;
    bool Open(const char* fileName) override;
    void WritePcm(const int16_t* local, const int16_t* remote, int32_t pcmBytes) override;
    void Close() override;
    bool IsOpen() const { return fd_ >= 0; }

  private:
    bool OpenExisting(int fd);
    bool Create(int fd);
    void Append(const uint8_t* bytes, std::size_t length);
    bool WriteHeader();

    const CWaveFormatREC& format_;
    int fd_ = -1;
    std::vector<uint8_t> scratch_;
};

class CMemWriter : public CWaveMemWriteALL {
  public:
    explicit CMemWriter(int32_t row) : format_(WaveFormatREC(row)) {}
    ~CMemWriter() override { Close(); }
    using CWaveMemWriteALL::Open;
    bool Open() override;
    void WritePcm(const int16_t* local, const int16_t* remote, int32_t pcmBytes) override;
    void Close() override;
    bool FetchImage(CSysByteBlock& receiver) override;

  private:
    void Append(const std::vector<uint8_t>& bytes);

    const CWaveFormatREC& format_;
    bool valid_ = false;
    std::vector<uint8_t> image_;
    std::vector<uint8_t> scratch_;
};

}  // namespace wavewriter

// The 28 writer classes, one file and one memory class per row.
template <int32_t Row>
class CWaveFileWriteRow final : public wavewriter::CFileWriter {
  public:
    CWaveFileWriteRow() : CFileWriter(Row) {}
};
template <int32_t Row>
class CWaveMemWriteRow final : public wavewriter::CMemWriter {
  public:
    CWaveMemWriteRow() : CMemWriter(Row) {}
};
using CWaveFileWrite8K1CHPCM = CWaveFileWriteRow<0>;
using CWaveFileWrite8K2CHPCM = CWaveFileWriteRow<1>;
using CWaveFileWrite8K1CHG711U = CWaveFileWriteRow<2>;
using CWaveFileWrite8K2CHG711U = CWaveFileWriteRow<3>;
using CWaveFileWrite8K1CHG711A = CWaveFileWriteRow<4>;
using CWaveFileWrite8K2CHG711A = CWaveFileWriteRow<5>;
using CWaveFileWrite12K1CHPCM = CWaveFileWriteRow<6>;
using CWaveFileWrite12K2CHPCM = CWaveFileWriteRow<7>;
using CWaveFileWrite16K1CHPCM = CWaveFileWriteRow<8>;
using CWaveFileWrite16K2CHPCM = CWaveFileWriteRow<9>;
using CWaveFileWrite24K1CHPCM = CWaveFileWriteRow<10>;
using CWaveFileWrite24K2CHPCM = CWaveFileWriteRow<11>;
using CWaveFileWrite48K1CHPCM = CWaveFileWriteRow<12>;
using CWaveFileWrite48K2CHPCM = CWaveFileWriteRow<13>;
using CWaveMemWrite8K1CHPCM = CWaveMemWriteRow<0>;
using CWaveMemWrite8K2CHPCM = CWaveMemWriteRow<1>;
using CWaveMemWrite8K1CHG711U = CWaveMemWriteRow<2>;
using CWaveMemWrite8K2CHG711U = CWaveMemWriteRow<3>;
using CWaveMemWrite8K1CHG711A = CWaveMemWriteRow<4>;
using CWaveMemWrite8K2CHG711A = CWaveMemWriteRow<5>;
using CWaveMemWrite12K1CHPCM = CWaveMemWriteRow<6>;
using CWaveMemWrite12K2CHPCM = CWaveMemWriteRow<7>;
using CWaveMemWrite16K1CHPCM = CWaveMemWriteRow<8>;
using CWaveMemWrite16K2CHPCM = CWaveMemWriteRow<9>;
using CWaveMemWrite24K1CHPCM = CWaveMemWriteRow<10>;
using CWaveMemWrite24K2CHPCM = CWaveMemWriteRow<11>;
using CWaveMemWrite48K1CHPCM = CWaveMemWriteRow<12>;
using CWaveMemWrite48K2CHPCM = CWaveMemWriteRow<13>;

std::unique_ptr<CWaveFileWriteALL> MakeWaveFileWriter(int32_t type);
std::unique_ptr<CWaveMemWriteALL> MakeWaveMemWriter(int32_t type);

// The handles the recording workers hold: each replaces its writer on every open.
struct CWaveFileWriterHandle {
    std::unique_ptr<CWaveFileWriteALL> writer;
};
struct CWaveMemWriterHandle {
    std::unique_ptr<CWaveMemWriteALL> writer;
};

// A handle whose writer is not open: blocks written to it are lost.
CWaveFileWriterHandle* CreateWaveFileWriter();
bool OpenWaveFileWriter(CWaveFileWriterHandle* handle, const char* fileName, int32_t type);
void WriteWaveFileTwo(CWaveFileWriterHandle* handle, const CSysByteBlock& local, const CSysByteBlock& remote);
void WriteWaveFileOne(CWaveFileWriterHandle* handle, const CSysByteBlock& block);
void DestroyWaveFileWriter(CWaveFileWriterHandle* handle);

CWaveMemWriterHandle* CreateWaveMemWriter();
bool OpenWaveMemWriter(CWaveMemWriterHandle* handle, int32_t type);
bool FetchWaveMemImage(CWaveMemWriterHandle* handle, CSysByteBlock& receiver);
void DestroyWaveMemWriter(CWaveMemWriterHandle* handle);
