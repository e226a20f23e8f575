#pragma once
// The event poster of the SIP layer: it turns each event of the SIP side into one heap
// record and posts it to the event window that Initialize created on the host's thread,
// on the record's channel. On that thread the window hands each record back here; the
// poster gives it to the bridge, which raises the slot, and frees it.
//
// It is also the process-wide receiver of the runtime's socket and system error reports
// (and of the pipe error reports handed to it), which become error-log records tagged
// "Socket-Core", "System-Core" and "Pipe-Core". Those arrive from any thread, and a
// hostile peer can make a transport report at the rate it sends, so only a bounded
// number of them may wait for the host: reports beyond that are dropped until the host
// has taken some.

#include <atomic>
#include <cstdint>
#include <utility>

#include "net/named_pipe.h"
#include "net/socket_error.h"
#include "runtime/event_window.h"
#include "runtime/item_pool.h"
#include "runtime/system_error.h"
#include "sip/layer/layer_event_records.h"

class CSIPLayerExBridge;

class CKezSIPLayerExEventUI final : public CKezRunnableEventUILib,
                                    public CKezSocketErrorHandler,
                                    public CKezSystemErrorHandler,
                                    public KezPipe::CKezPipeErrorHandler {
  public:
    static constexpr uint32_t kDefaultSinkBacklog = 1024;

    // No window yet. Becomes the process's poster and its socket and system error sink.
    CKezSIPLayerExEventUI();
    // Frees what still waits in the window without delivering it.
    ~CKezSIPLayerExEventUI() override;

    // The process's poster, or null.
    static CKezSIPLayerExEventUI* Current();
    // How many sink reports may wait for the host at once (the default above).
    static void SetSinkBacklog(uint32_t records);

    // On the host's thread: stores the owner, then creates the window there.
    bool AttachWindow(CSIPLayerExBridge* owner);
    // On the window's thread: delivers what still waits in the window, then destroys it.
    void DetachWindow();
    // Destroys the window, freeing what waits in it undelivered.
    void DropWindow();

    // Posts record N with the fields of its row, in the slot's order. False (the record
    // freed) when there is no window.
    template <int32_t N, class... A>
    bool Post(A&&... args) {
        auto* r = new Record;
        r->Id = N;
        LayerRecord<N>::Fill(*r, std::forward<A>(args)...);
        return Send(r, LayerRecord<N>::kChannel);
    }
    bool PostCallSessionClosing(int32_t session, int32_t leg, int32_t reason) {
        return Post<kRecCallSessionClosing>(session, leg, reason);
    }
    // Record 100: `fn` (owner, data) runs on the host's thread after every record posted
    // before it. False when there is no window; `data` stays the caller's then. Any
    // thread.
    bool PostCallback(LayerCallbackFn fn, void* owner, void* data);
    // The layer's own error log: record 179 with an empty function name.
    bool PostErrorLog(int32_t code, const char* text) { return Post<kRecKezErrorLog>("", code, text); }

    void OnSocketError(int32_t code, const char* text) override;
    void OnSystemError(int32_t code, const char* text) override;
    void OnPipeError(int32_t code, const char* text) override;

    // Sink reports posted and not yet freed.
    uint32_t SinkRecordsWaiting() const { return sinkWaiting_.load(std::memory_order_relaxed); }

  protected:
    void OnEvent(int32_t id, void* pointer, uint64_t value) override;

  private:
    // Recycled blocks: one record per event crosses from the layer thread to the host's.
    struct Record final : CSIPLayerExEventRecord {
        static void* operator new(std::size_t) { return KezRuntime::CKezBlockPool<kBlock>::Allocate(); }
        static void operator delete(void* p) { KezRuntime::CKezBlockPool<kBlock>::Free(p); }
        static constexpr std::size_t kBlock = 192;
    };
    bool Send(Record* record, LayerChannel channel);
    void PostSinkReport(const char* tag, int32_t code, const char* text);
    void Free(Record* record);

    CSIPLayerExBridge* owner_ = nullptr;  // host's thread only
    std::atomic<uint32_t> sinkWaiting_{0};
};
