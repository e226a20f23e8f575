/*
 * Queues the two sides of a call at one sample rate, cuts them into paired 10 ms blocks and ships
 * batches of these to the thread that owns the wave writer. A frame enters through Queue,
 * TakeBlock pairs the sides, AppendBlocks batches them, and Flush passes the batch to PostBlocks,
 * whose job OnJob receives. In this code the writer handles are touched by the attach, detach and
 * job callbacks alone, so they carry no lock. Open and FetchImage wait for their job, while
 * PostBlocks does not. The call keeps a bare pointer to its writer, which must therefore outlive
 * StopRecordCall.
 */
#include "media/record_call.h"

#include <algorithm>
#include <cstring>

#include "media/audio_frame.h"
#include "media/codec_table.h"
#include "media/wave_writer.h"

namespace {

constexpr int32_t kBlockMs = 10;
constexpr int32_t kUnit = 960;  // the largest 10 ms block (48 kHz): batches are whole blocks

// Rounds up to a multiple of 960, so 1000 becomes 1920. That holds whole 10 ms blocks at lower
// rates too: 1920 bytes are 12 blocks of 160 at 8 kHz. Huge sizes are cut to the largest multiple
// within half the int32_t range.
int32_t RoundUp(int64_t bytes) {
    const int64_t r = (bytes + kUnit - 1) / kUnit * kUnit;
    return r > INT32_MAX / 2 ? INT32_MAX / 2 / kUnit * kUnit : static_cast<int32_t>(r);
}

// Lives on the stack of Open, which waits for the job. ok starts false, so an open that never ran
// reads as failed.
struct OpenJob {
    std::string fileName;
    int32_t type = 0;
    bool ok = false;
};

// Allocated by PostBlocks and, once posted, owned by the job that OnJob runs.
struct WriteJob {
    std::vector<uint8_t> local;
    std::vector<uint8_t> remote;
};

}  // namespace

// ---- the pool side ----

CRecordWriterThread::~CRecordWriterThread() {
    // Must happen here, while this class's members and overrides still exist: once the base
    // destructor runs, a virtual call no longer reaches OnDetach below.
    DetachPool();
}

void CRecordWriterThread::OnAttach() {
    if (memory_)
        mem_ = CreateWaveMemWriter();
    else
        file_ = CreateWaveFileWriter();
}

void CRecordWriterThread::OnDetach() {
    DestroyWaveMemWriter(mem_);
    DestroyWaveFileWriter(file_);
    // Null again, so that the writer lookups in OnJob and CheckError find nothing after a detach.
    mem_ = nullptr;
    file_ = nullptr;
}

// Runs after each written batch and takes the pending error from the writer, so the sink is called
// on the thread that runs the job, not on the one that posted it.
void CRecordWriterThread::CheckError() {
    CWaveFileWriteALL* w =
        memory_ ? (mem_ ? mem_->writer.get() : nullptr) : (file_ ? file_->writer.get() : nullptr);
    const int error = w ? w->TakeWriteError() : 0;
    if (error == 0 || !sink_) return;
    char buffer[256];
    const char* text = strerror_r(error, buffer, sizeof buffer);
    sink_(210, text);
}

void CRecordWriterThread::OnJob(int32_t id, void* pointer, uint64_t) {
    switch (id) {
        case kJobOpen: {
            auto* job = static_cast<OpenJob*>(pointer);
            job->ok = memory_ ? OpenWaveMemWriter(mem_, job->type)
                              : OpenWaveFileWriter(file_, job->fileName.c_str(), job->type);
            break;
        }
        case kJobWrite: {
            // Takes ownership back from the raw job pointer, so the batch is freed however this
            // case ends.
            std::unique_ptr<WriteJob> job(static_cast<WriteJob*>(pointer));
            // The shorter side sets the length, so neither buffer is read past its end.
            const auto bytes = static_cast<int32_t>(std::min(job->local.size(), job->remote.size()));
            CWaveFileWriteALL* w =
                memory_ ? (mem_ ? mem_->writer.get() : nullptr) : (file_ ? file_->writer.get() : nullptr);
            if (w && bytes > 0)
                w->WritePcm(reinterpret_cast<const int16_t*>(job->local.data()),
                            reinterpret_cast<const int16_t*>(job->remote.data()), bytes);
            CheckError();
            break;
        }
        case kJobFetch: {
            // The buffer belongs to the caller waiting in FetchImage. When there is no image it is
            // left empty, which FetchImage reports as false.
            auto* image = static_cast<CSysByteBuffer*>(pointer);
            CSysByteBlock block;
            if (FetchWaveMemImage(mem_, block)) {
                image->ConstructData(block.GetData(), block.GetSize());
                image->SetTag(block.GetTag());
            }
            break;
        }
        default:
            break;
    }
}

bool CRecordWriterThread::Open(const std::string& fileName, int32_t type) {
    OpenJob job;
    job.fileName = fileName;
    job.type = type;
    return PostJob(kJobOpen, &job, 0, true) && job.ok;
}

bool CRecordWriterThread::PostBlocks(std::vector<uint8_t>&& local, std::vector<uint8_t>&& remote) {
    auto* job = new WriteJob{std::move(local), std::move(remote)};
    if (PostJob(kJobWrite, job, 0)) return true;
    delete job;  // the batch is lost: the writer is gone
    return false;
}

bool CRecordWriterThread::FetchImage(CSysByteBuffer& image) {
    // Emptied first, so that data left from an earlier fetch cannot pass for success.
    image.Free();
    return PostJob(kJobFetch, &image, 0, true) && image.GetSize() > 0;
}

// ---- batches ----

void CRecordCallCache::StartCache(int32_t bufferBytes) {
    // A batch of 96000 bytes takes 100 blocks at 48 kHz or 600 at 8 kHz. Only half of it is
    // reserved up front.
    threshold_ = RoundUp(bufferBytes > 0 ? bufferBytes : kDefaultBatchBytes);
    reserve_ = RoundUp(threshold_ / 2 > 0 ? threshold_ / 2 : kUnit);
    local_.clear();
    remote_.clear();
    local_.reserve(static_cast<std::size_t>(reserve_));
    remote_.reserve(static_cast<std::size_t>(reserve_));
    closed_ = false;
}

void CRecordCallCache::Flush(CRecordWriterThread* writer) {
    if (local_.empty() && remote_.empty()) return;
    if (writer) writer->PostBlocks(std::move(local_), std::move(remote_));
    // The old buffers went with the job, so both sides start from a known empty state and reserve
    // anew. Without a writer this is where the batch is dropped.
    local_ = {};
    remote_ = {};
    local_.reserve(static_cast<std::size_t>(reserve_));
    remote_.reserve(static_cast<std::size_t>(reserve_));
}

void CRecordCallCache::AppendBlocks(const uint8_t* local, const uint8_t* remote, int32_t bytes,
                                    CRecordWriterThread* writer) {
    if (closed_ || bytes <= 0) return;
    // Flushing before the append keeps a batch within its threshold: with 1920 and blocks of 960,
    // the third block sends the first two. Both sides grow by the same amount, so the size of one
    // is enough to test.
    if (threshold_ > 0 && static_cast<int64_t>(local_.size()) + bytes > threshold_) Flush(writer);
    local_.insert(local_.end(), local, local + bytes);
    remote_.insert(remote_.end(), remote, remote + bytes);
}

void CRecordCallCache::CloseCache() {
    local_ = {};
    remote_ = {};
    closed_ = true;
}

// ---- the call's side ----

void CRecordCall::StartRecordCall(CRecordWriterThread* file, CRecordWriterThread* mem, int32_t bufferBytes,
                                  int32_t type) {
    // Ends a running recording with its own writer and rate before either is replaced. Of the two
    // writers offered, the file one wins.
    if (writer_) StopRecordCall();
    writer_ = file ? file : mem;
    if (!writer_) return;
    rateCode_ = RateCodeREC(type);
    paused_ = 0;
    remoteQueue_.Reset();
    localQueue_.Reset();
    remoteQueue_.SetGrowStep(PcmBytesForMs(100, rateCode_));
    localQueue_.SetGrowStep(PcmBytesForMs(100, rateCode_));
    StartCache(bufferBytes);
    // Last, so that frames decoded for the recorder find the writer, the rate and the empty queues
    // in place.
    SetRecordConsumer(true);
}

void CRecordCall::StopRecordCall() {
    if (!writer_) return;
    // The peer's decoding stops first, then the queues drain while writer_ is still set, because
    // TakeBlock and Flush need it. The side that runs out first is filled with silence; a rest
    // under 10 ms is dropped by the resets below.
    SetRecordConsumer(false);
    const int32_t block = PcmBytesForMs(kBlockMs, rateCode_);
    while (remoteQueue_.HasAtLeast(block) || localQueue_.HasAtLeast(block)) TakeBlock(true);
    Flush(writer_);
    CloseCache();
    remoteQueue_.Reset();
    localQueue_.Reset();
    writer_ = nullptr;
    rateCode_ = -1;
}

// Both pausing and resuming discard queued audio, so nothing from before the switch appears after
// it. Blocks already batched stay, and the pause itself takes no time in the recording.
void CRecordCall::PauseRecordCall(bool pause) {
    paused_ = pause ? 1 : 0;
    remoteQueue_.Reset();
    localQueue_.Reset();
}

void CRecordCall::Queue(CSysRingBuffer& queue, KezWebRTC::CKezConvertCOMM& converter,
                        CAudioPacketPCM& frame) {
    if (!IsRecordingActive()) return;
    // Each side passes its own converter, since resampler history must not mix two streams.
    CAudioPacketPCM copy(frame, &converter);
    const int16_t* pcm = nullptr;
    int32_t bytes = 0;
    if (!copy.GetPcmAtRate(rateCode_, &pcm, &bytes) || bytes <= 0) return;
    queue.Write(pcm, bytes);
    // A side that runs ahead of the steps for long (a burst) keeps its latest audio.
    const int32_t most = PcmBytesForMs(kMaxQueueMs, rateCode_);
    if (queue.GetCount() > most) {
        // Reading takes the oldest bytes out. At 8 kHz the limit is 160000 bytes, so a queue of
        // 160320 loses its first 320, or 20 ms.
        std::vector<uint8_t> drop(static_cast<std::size_t>(queue.GetCount() - most));
        queue.Read(drop.data(), static_cast<int32_t>(drop.size()));
    }
}

void CRecordCall::RecordRemote(CAudioPacketPCM& frame) {
    Queue(remoteQueue_, remoteConverter_, frame);
}

void CRecordCall::RecordLocal(CAudioPacketPCM& frame) {
    Queue(localQueue_, localConverter_, frame);
}

void CRecordCall::RecordLocalSilence(int32_t ms) {
    if (!IsRecordingActive() || ms <= 0) return;
    // Keeps the local queue moving by ms of zeros at the recording's rate, just as sent audio
    // would.
    std::vector<uint8_t> zeros(static_cast<std::size_t>(PcmBytesForMs(ms, rateCode_)), 0);
    localQueue_.Write(zeros.data(), static_cast<int32_t>(zeros.size()));
}

void CRecordCall::TakeBlock(bool) {
    const int32_t block = PcmBytesForMs(kBlockMs, rateCode_);
    // Zeroed on each call, so a side that is not read below gives silence and not its previous
    // block.
    remoteBlock_.assign(static_cast<std::size_t>(block), 0);
    localBlock_.assign(static_cast<std::size_t>(block), 0);
    // A side without 10 ms queued gives silence, so both advance together.
    if (remoteQueue_.HasAtLeast(block)) remoteQueue_.Read(remoteBlock_.data(), block);
    if (localQueue_.HasAtLeast(block)) localQueue_.Read(localBlock_.data(), block);
    AppendBlocks(localBlock_.data(), remoteBlock_.data(), block, writer_);
}

// Each call adds 10 ms to both sides even when nothing is queued, so the recording's length
// follows the number of steps, not the frames that arrived.
void CRecordCall::RecordStep() {
    if (!IsRecordingActive()) return;
    TakeBlock(false);
}
