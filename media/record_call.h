#pragma once
// Call recording. The call's media thread collects 10 ms blocks of the two sides (the
// decoded audio of the SIP peer, the audio sent to it) at the recording's rate and hands
// them in batches to a writer on a pool thread: "xRecordFilePoolThreadUI" for files,
// "xRecordMemPoolThreadUI" for memory images. A batch moves to its job without a copy,
// so a media step never waits for a disk or for a large copy; the writer keeps the file
// or image a valid WAV after every batch.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/rate_converter.h"
#include "runtime/byte_buffer.h"
#include "runtime/ring_buffer.h"
#include "runtime/thread_pool.h"

class CAudioPacketPCM;
struct CWaveFileWriterHandle;
struct CWaveMemWriterHandle;

// A writer on a pool thread: its handle is made there when it attaches and destroyed
// (closing the file) when it detaches.
class CRecordWriterThread : public CKezThreadPoolUILib {
  public:
    static constexpr int32_t kJobOpen = 101;
    static constexpr int32_t kJobWrite = 104;
    static constexpr int32_t kJobFetch = 105;
    // A failed write: code and the system's text (the first failure of a recording).
    using ErrorSink = std::function<void(int32_t code, const char* text)>;

    CRecordWriterThread(int row, bool memory) : CKezThreadPoolUILib(row), memory_(memory) {}
    ~CRecordWriterThread() override;

    void SetErrorSink(ErrorSink sink) { sink_ = std::move(sink); }
    bool IsMemory() const { return memory_; }
    // Waits for the open on the pool thread.
    bool Open(const std::string& fileName, int32_t type);
    // Hands a batch of both sides (same length) to the writer; the vectors are taken.
    bool PostBlocks(std::vector<uint8_t>&& local, std::vector<uint8_t>&& remote);
    // Waits for a copy of the image (memory writers).
    bool FetchImage(CSysByteBuffer& image);

    void OnAttach() override;
    void OnDetach() override;
    void OnJob(int32_t id, void* pointer, uint64_t value) override;

  private:
    void CheckError();

    bool memory_;
    ErrorSink sink_;
    CWaveFileWriterHandle* file_ = nullptr;
    CWaveMemWriterHandle* mem_ = nullptr;
};

class CRecordFileThread final : public CRecordWriterThread {
  public:
    CRecordFileThread() : CRecordWriterThread(KezRuntime::kPoolRowRecordFile, false) {}
};
class CRecordMemThread final : public CRecordWriterThread {
  public:
    CRecordMemThread() : CRecordWriterThread(KezRuntime::kPoolRowRecordMem, true) {}
};

// The batches of a recording on the media thread.
class CRecordCallCache {
  public:
    // Batch size of a recording asked for without one (or of a memory recording): one
    // second at 48 kHz per side, so nothing builds up on the media thread.
    static constexpr int32_t kDefaultBatchBytes = 96000;

    void StartCache(int32_t bufferBytes);
    // Appends one block per side; flushes first when the batch would pass its size.
    void AppendBlocks(const uint8_t* local, const uint8_t* remote, int32_t bytes,
                      CRecordWriterThread* writer);
    void Flush(CRecordWriterThread* writer);
    void CloseCache();
    bool IsCacheClosed() const { return closed_; }
    int32_t GetThreshold() const { return threshold_; }
    int32_t GetBufferedBytes() const { return static_cast<int32_t>(local_.size()); }

  private:
    std::vector<uint8_t> local_;
    std::vector<uint8_t> remote_;
    int32_t threshold_ = -1;
    int32_t reserve_ = 0;
    bool closed_ = true;
};

class CRecordCall : public CRecordCallCache {
  public:
    // The most a side's queue holds ahead of the record step (10 s at the rate).
    static constexpr int32_t kMaxQueueMs = 10000;

    CRecordCall() = default;
    virtual ~CRecordCall() = default;

    // ---- messages of the call's thread ----
    void StartRecordCall(CRecordWriterThread* file, CRecordWriterThread* mem, int32_t bufferBytes,
                         int32_t type);
    // Drains what is queued, flushes and lets the writers go.
    void StopRecordCall();
    void PauseRecordCall(bool pause);
    bool IsRecording() const { return writer_ != nullptr; }
    bool IsRecordingActive() const { return writer_ != nullptr && !paused_; }
    int32_t GetRecordRateCode() const { return rateCode_; }

    // Inputs: a decoded 10 ms frame of the peer, audio sent to it.
    void RecordRemote(CAudioPacketPCM& frame);
    void RecordLocal(CAudioPacketPCM& frame);
    void RecordLocalSilence(int32_t ms);
    // One 10 ms step.
    void RecordStep();

  protected:
    // Switches decoding of the peer's audio for the recorder on or off.
    virtual void SetRecordConsumer(bool on) = 0;

  private:
    void Queue(CSysRingBuffer& queue, KezWebRTC::CKezConvertCOMM& converter, CAudioPacketPCM& frame);
    void TakeBlock(bool drain);

    CRecordWriterThread* writer_ = nullptr;
    int32_t paused_ = 0;
    int32_t rateCode_ = -1;
    CSysRingBuffer remoteQueue_;
    CSysRingBuffer localQueue_;
    KezWebRTC::CKezConvertCOMM remoteConverter_;
    KezWebRTC::CKezConvertCOMM localConverter_;
    std::vector<uint8_t> remoteBlock_;
    std::vector<uint8_t> localBlock_;
};
