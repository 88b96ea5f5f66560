/*
 * Wraps a transport, given as procedures plus a record they share, in a stream with a push-back
 * ring that every read drains before it calls the transport. A read that meets aErrNotReady
 * part-way puts the bytes it already took back into that ring, so the caller can try again later
 * without losing them. Record and string reads are built on one-byte reads and use the same ring
 * for bytes a broken-off terminator match leaves over. The await, read-some and drops procedures
 * are optional: they are set after aStream_Create and used when present, and the stream falls back
 * to other behaviour when they are absent.
 */
#include "aStream.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// How long a stream without a wait procedure pauses before its owner polls it again.
constexpr uint32_t AWAIT_FALLBACK_PAUSE_MS = 5;

struct FreeDeleter {
    void operator()(uint8_t* bytes) const { free(bytes); }
};
using Scratch = std::unique_ptr<uint8_t, FreeDeleter>;

// A zero size still gets one byte, so that an empty request is not taken for memory running out.
Scratch _scratch(size_t size) {
    return Scratch(static_cast<uint8_t*>(malloc(size == 0 ? 1 : size)));
}

// Pops the oldest pushed-back byte; pushBackRead wraps modulo the capacity, which is never 0 once
// any byte has been pushed.
bool _takePushedBack(aStream* stream, uint8_t* byte) {
    if (stream->pushBackCount == 0)
        return false;
    *byte = stream->pushBack[stream->pushBackRead];
    stream->pushBackRead = (stream->pushBackRead + 1) % stream->pushBackCapacity;
    stream->pushBackCount--;
    return true;
}

// Pushes in the given order; on a failure the bytes before the failing one stay pushed and the
// rest are lost.
aErr _pushBackAll(aStream* stream, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        aErr err = aStreamBufferChar(stream, bytes[i]);
        if (err != aErrNone)
            return err;
    }
    return aErrNone;
}

// One byte, from the push-back ring first, else from the transport.
aErr _nextByte(aStream* stream, uint8_t* byte) {
    if (_takePushedBack(stream, byte))
        return aErrNone;
    return stream->getProc(byte, stream->ref);
}

// Keeps the last byte of the buffer for the closing zero; a failed read leaves an empty string,
// while an end of input after some text still succeeds, because aStream_ReadRecord then returns
// aErrNone.
aErr _readTextRecord(aStream* stream, char* buffer, size_t size, const uint8_t* terminator,
                     size_t terminatorLength) {
    if (buffer == nullptr || size == 0)
        return aErrParam;
    size_t length = 0;
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, terminator,
                                  terminatorLength);
    buffer[err == aErrNone ? length : 0] = '\0';
    return err;
}

} // namespace

bool aVALIDSTREAM(const aStream* stream) {
    return stream != nullptr && stream->check == aSTREAMCHECK;
}

aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write, aStreamDeleteProc del,
                        void* ref) {
    // calloc leaves the ring empty (null, capacity 0) and the await, read-some and drops
    // procedures unset until their setters are called.
    auto* stream = static_cast<aStream*>(calloc(1, sizeof(aStream)));
    if (stream == nullptr)
        return nullptr;
    stream->getProc = get;
    stream->putProc = put;
    stream->writeProc = write;
    stream->deleteProc = del;
    stream->ref = ref;
    stream->check = aSTREAMCHECK;
    return stream;
}

aErr aStream_SetAwaitProc(aStream* stream, aStreamAwaitProc await) {
    if (!aVALIDSTREAM(stream))
        return aErrParam;
    stream->awaitProc = await;
    return aErrNone;
}

aErr aStream_SetReadSomeProc(aStream* stream, aStreamReadSomeProc readSome) {
    if (!aVALIDSTREAM(stream))
        return aErrParam;
    stream->readSomeProc = readSome;
    return aErrNone;
}

aErr aStream_SetDropsProc(aStream* stream, aStreamDropsProc drops) {
    if (!aVALIDSTREAM(stream))
        return aErrParam;
    stream->dropsProc = drops;
    return aErrNone;
}

uint32_t aStream_Drops(const aStream* stream) {
    return aVALIDSTREAM(stream) && stream->dropsProc != nullptr ? stream->dropsProc(stream->ref) : 0;
}

aErr aStream_AwaitReadable(aStream* stream, uint32_t timeoutMs, const aEvent* wake) {
    if (!aVALIDSTREAM(stream))
        return aErrParam;
    if (stream->pushBackCount > 0)
        return aErrNone;
    if (stream->awaitProc != nullptr)
        return stream->awaitProc(timeoutMs, wake, stream->ref);
    // Without a wait procedure it can only pause for at most 5 ms and report nothing, so the
    // caller polls again; a timeoutMs of 2 pauses 2 ms.
    aEvent_Await(wake, timeoutMs < AWAIT_FALLBACK_PAUSE_MS ? timeoutMs : AWAIT_FALLBACK_PAUSE_MS);
    return aErrNotReady;
}

aErr aStream_AwaitOutTheRest(std::chrono::steady_clock::time_point start, uint32_t timeoutMs,
                             const aEvent* wake) {
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // With a timeoutMs of 100 and 30 ms already gone, it waits 70 ms; once the time has passed it
    // returns at once.
    if (waited.count() < timeoutMs)
        aEvent_Await(wake, timeoutMs - static_cast<uint32_t>(waited.count()));
    return aErrNotReady;
}

aErr aStream_Read(aStream* stream, uint8_t* destination, size_t size) {
    if (!aVALIDSTREAM(stream) || destination == nullptr)
        return aErrParam;
    if (stream->getProc == nullptr)
        return aErrMode;
    Scratch scratch = _scratch(size);
    if (!scratch)
        return aErrResource;
    size_t obtained = 0;
    aErr err = aErrNone;
    // Because _nextByte drains the ring before it calls the transport, the ring is empty whenever
    // the transport answers aErrNotReady.
    while (obtained < size && (err = _nextByte(stream, scratch.get() + obtained)) == aErrNone)
        obtained++;
    // Pushing the obtained bytes back therefore restores them in order: with 1 byte pushed back
    // and 2 from the transport before aErrNotReady, a 4-byte read returns nothing and leaves those
    // 3 bytes for the next read.
    if (obtained < size && err == aErrNotReady) {
        aErr pushed = _pushBackAll(stream, scratch.get(), obtained);
        return pushed == aErrNone ? aErr(aErrNotReady) : pushed;
    }
    // Other failures drop the bytes taken so far; on aErrEOF the partial bytes are copied and
    // aErrEOF is still returned.
    if (obtained < size && err != aErrEOF)
        return err;
    memcpy(destination, scratch.get(), obtained);
    return err;
}

aErr aStream_ReadSome(aStream* stream, uint8_t* buffer, size_t capacity, size_t* obtained) {
    if (obtained != nullptr)
        *obtained = 0;
    if (!aVALIDSTREAM(stream) || buffer == nullptr || capacity == 0 || obtained == nullptr)
        return aErrParam;
    // Pushed-back bytes are handed over on their own, without touching the transport, even when
    // capacity has room for more.
    if (stream->pushBackCount > 0) {
        while (*obtained < capacity && _takePushedBack(stream, buffer + *obtained))
            ++*obtained;
        return aErrNone;
    }
    if (stream->readSomeProc != nullptr) {
        aErr err = stream->readSomeProc(buffer, capacity, obtained, stream->ref);
        if (err != aErrNone)
            *obtained = 0;
        // A read-some procedure that reports success with nothing is turned into aErrNotReady, so
        // aErrNone always comes with at least one byte.
        return err == aErrNone && *obtained == 0 ? aErr(aErrNotReady) : err;
    }
    if (stream->getProc == nullptr)
        return aErrMode;
    // A get may wait in the transport for its next byte, so a stream without a way to say what it holds
    // gives one byte at a time.
    aErr err = stream->getProc(buffer, stream->ref);
    if (err == aErrNone)
        *obtained = 1;
    return err;
}

aErr aStream_Write(aStream* stream, const uint8_t* data, size_t length) {
    if (!aVALIDSTREAM(stream) || data == nullptr)
        return aErrParam;
    if (stream->writeProc == nullptr && stream->putProc == nullptr)
        return aErrMode;
    // An empty write returns before any procedure is called, but only once the stream is known to
    // have one.
    if (length == 0)
        return aErrNone;
    // Several bytes go through the write procedure; a single byte goes through put when there is
    // one.
    if (stream->writeProc != nullptr && (length > 1 || stream->putProc == nullptr))
        return stream->writeProc(data, length, stream->ref);
    for (size_t i = 0; i < length; i++) {
        aErr err = stream->putProc(data + i, stream->ref);
        if (err != aErrNone)
            return err;
    }
    return aErrNone;
}

// A terminator match that breaks off turns its first byte into data and looks at the rest again, so no
// byte is lost and overlapping matches are still found.
aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t size,
                        const uint8_t* terminator, size_t terminatorLength) {
    if (!aVALIDSTREAM(stream) || buffer == nullptr || terminator == nullptr || terminatorLength == 0)
        return aErrParam;
    Scratch scratch = _scratch(size);
    if (!scratch)
        return aErrResource;
    std::vector<uint8_t> pending;
    size_t stored = 0;
    size_t matched = 0;
    aErr err = aErrNone;
    // Ends on a full match or a full buffer. stored grows only where matched is 0, so a full
    // buffer never ends mid-match; with a size of 0 nothing is read and an empty record succeeds.
    while (matched < terminatorLength && stored < size) {
        uint8_t byte;
        if (!pending.empty()) {
            byte = pending.front();
            pending.erase(pending.begin());
        } else if ((err = aStream_Read(stream, &byte, 1)) != aErrNone) {
            break;
        }
        if (byte == terminator[matched]) {
            matched++;
        } else if (matched == 0) {
            scratch.get()[stored++] = byte;
        } else {
            // With terminator "aab" and input "aaab", the third 'a' breaks the match: one 'a' is
            // stored and "aa" (terminator[1..matched) followed by the byte) is looked at again, so
            // the final 'b' completes the match and the record is "a".
            scratch.get()[stored++] = terminator[0];
            pending.insert(pending.begin(), byte);
            pending.insert(pending.begin(), terminator + 1, terminator + matched);
            matched = 0;
        }
    }
    // aErrNotReady comes only from a read made while pending and the ring are both empty, so
    // pushing the stored bytes and then the matched terminator bytes puts everything back in the
    // order it was read.
    if (err == aErrNotReady) {
        aErr pushed = _pushBackAll(stream, scratch.get(), stored);
        if (pushed == aErrNone)
            pushed = _pushBackAll(stream, terminator, matched);
        return pushed == aErrNone ? aErr(aErrNotReady) : pushed;
    }
    // At the end of input a partial terminator counts as data as far as room allows; only a record
    // without any byte reports aErrEOF.
    if (err == aErrEOF) {
        for (size_t i = 0; i < matched && stored < size; i++)
            scratch.get()[stored++] = terminator[i];
        if (stored == 0)
            return aErrEOF;
    } else if (err != aErrNone) {
        return err;
    }
    // Bytes still pending when the loop ends, after a full buffer or a match completed from them,
    // are pushed back so that they are not lost.
    if (!pending.empty()) {
        aErr pushed = _pushBackAll(stream, pending.data(), pending.size());
        if (pushed != aErrNone)
            return pushed;
    }
    memcpy(buffer, scratch.get(), stored);
    if (length != nullptr)
        *length = stored;
    return aErrNone;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t length, const uint8_t* terminator,
                         size_t terminatorLength) {
    if (!aVALIDSTREAM(stream) || data == nullptr || terminator == nullptr || terminatorLength == 0)
        return aErrParam;
    aErr err = aStream_Write(stream, data, length);
    return err == aErrNone ? aStream_Write(stream, terminator, terminatorLength) : err;
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size) {
    static const uint8_t zero = 0;
    return _readTextRecord(stream, buffer, size, &zero, 1);
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
    if (text == nullptr)
        return aErrParam;
    // The closing zero is written too (strlen(text)+1 bytes), so aStream_ReadCString finds the
    // end.
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator) {
    if (terminator == nullptr)
        return aErrParam;
    return _readTextRecord(stream, buffer, size, reinterpret_cast<const uint8_t*>(terminator),
                           strlen(terminator));
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator) {
    if (text == nullptr || terminator == nullptr)
        return aErrParam;
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                               reinterpret_cast<const uint8_t*>(terminator), strlen(terminator) + 1);
}

aErr aStream_Flush(aStream* source, aStream* destination) {
    if (!aVALIDSTREAM(source) || !aVALIDSTREAM(destination))
        return aErrParam;
    if (source->getProc == nullptr || destination->putProc == nullptr)
        return aErrMode;
    // Goes straight to the get and put procedures one byte at a time until get fails; aErrEOF
    // counts as success, and any other get or put failure is returned.
    for (;;) {
        uint8_t byte;
        aErr err = source->getProc(&byte, source->ref);
        if (err != aErrNone)
            return err == aErrEOF ? aErr(aErrNone) : err;
        err = destination->putProc(&byte, destination->ref);
        if (err != aErrNone)
            return err;
    }
}

aErr aStream_Destroy(aStream** stream) {
    if (stream == nullptr)
        return aErrParam;
    // The caller's variable is cleared before the check, so it ends null even when the stream is
    // invalid.
    aStream* doomed = *stream;
    *stream = nullptr;
    if (!aVALIDSTREAM(doomed))
        return aErrParam;
    // The delete procedure's result is returned, but the ring and the record are freed whatever it
    // is, and check is zeroed before the record is freed.
    aErr err = doomed->deleteProc != nullptr ? doomed->deleteProc(doomed->ref) : aErr(aErrNone);
    free(doomed->pushBack);
    doomed->check = 0;
    free(doomed);
    return err;
}

aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
    if (stream == nullptr)
        return aErrParam;
    // Grows while one slot would still be left free. The first push (capacity 0) makes 512 bytes;
    // with 511 of 512 held, the ring is copied oldest first into 1,024 bytes, with read at 0 and
    // write at 511.
    if (stream->pushBackCount + 1 >= stream->pushBackCapacity) {
        const size_t capacity = stream->pushBackCapacity + aSTREAMBUFCHUNK;
        auto* ring = static_cast<uint8_t*>(malloc(capacity));
        if (ring == nullptr)
            return aErrMemory;
        for (size_t i = 0; i < stream->pushBackCount; i++)
            ring[i] = stream->pushBack[(stream->pushBackRead + i) % stream->pushBackCapacity];
        free(stream->pushBack);
        stream->pushBack = ring;
        stream->pushBackCapacity = capacity;
        stream->pushBackRead = 0;
        stream->pushBackWrite = stream->pushBackCount;
    }
    stream->pushBack[stream->pushBackWrite] = byte;
    stream->pushBackWrite = (stream->pushBackWrite + 1) % stream->pushBackCapacity;
    stream->pushBackCount++;
    return aErrNone;
}
