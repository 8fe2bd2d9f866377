#pragma once
// The recall road of the job stand-in. After a migration the job has each volume's FRI rebuilt
// into the temporary area (RecreateFastRecoveryInfo in recovery mode), takes every file's volume
// and block from it, and recalls the files one by one through a reserved back-end agent daemon:
// a recall resource from the resource manager, Recall, the next medium handed over when the agent
// asks for new resources, the file unpacked from shared memory or the disk-buffer file. With
// keepMedium the road keeps a volume's medium and agent for the next file on it, as a job with
// many files of one tape does.

#include <omniORB4/CORBA.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "df_pack.h"
#include "i_bea.h"
#include "i_rm.h"

class peer_MigJob_i;

// A volume the files were migrated to.
struct peer_RecallVolume
{
    std::string barcode;
    tlx::i_DBKey_t mediumKey = 0;
    tlx::i_Index_t volNr = 1;
    std::string volID;
};

// One part of a file on one volume, as its FRI file record tells.
struct peer_FilePart
{
    size_t volume = 0;  // index into the road's volume list
    uint32_t block = 0; // block holding the file record (a continuation block on later volumes)
    bool continued = false;
    bool complete = false;
};

// A migrated file and its parts in volume order.
struct peer_MediaFile
{
    uint64_t id = 0;
    uint64_t size = 0;
    std::vector<peer_FilePart> parts;
};

// Takes the blocks a recall delivered and unpacks the file's bytes: from its file record (found
// in the first block, which may begin with the end of another file's stream) to its file end.
class peer_FileUnpacker
{
public:
    // Takes the file's bytes as they are unpacked; without one they are kept (Data).
    using Sink_f = std::function<void(const char* a_data, size_t a_len)>;
    peer_FileUnpacker(uint64_t a_id, uint32_t a_blockSize, Sink_f a_sink = nullptr)
        : m_id(a_id), m_blockSize(a_blockSize), m_sink(std::move(a_sink))
    {
    }
    // zyn_DFError for a damaged block, zyn_Error ie_DATA_CORRUPTION when the data do not form the
    // file (no file record in the first block, blocks behind its end).
    void Add(const uint8_t* a_block);
    bool Ended() const { return m_ended; }
    const std::string& Data() const { return m_data; }
    // The file's bytes unpacked so far (kept or given to the sink).
    uint64_t Bytes() const { return m_bytes; }
    unsigned Blocks() const { return m_blocks; }
    // Delivered blocks flagged as continuation blocks.
    unsigned ContinuationBlocks() const { return m_continuations; }

private:
    uint64_t m_id;
    uint32_t m_blockSize;
    Sink_f m_sink;
    df_RecParser m_parser;
    std::string m_data;
    std::atomic<uint64_t> m_bytes{0};
    bool m_inStream = false;
    bool m_ended = false;
    unsigned m_blocks = 0;
    unsigned m_continuations = 0;
};

// What one recall gave back.
struct peer_Recalled
{
    tlx::i_CompletionStatus_e status = tlx::i_UNKNOWN;
    std::string data;   // the file's bytes when the recall was given no sink
    uint64_t bytes = 0; // the file's bytes delivered
    bool ended = false; // the file's end record was delivered
    unsigned blocks = 0;
    unsigned continuationBlocks = 0;
    unsigned newResources = 0; // GetNewResources calls of the agent
    double seconds = 0;
    // Its parts, in seconds: the queue (request to assignment, the medium placed), the hand-over
    // (UseResources), the recall (Recall to the completion, the delivered file taken), the
    // release (ReleaseResources of the agent and of the resource manager).
    double queueSeconds = 0, handOverSeconds = 0, recallSeconds = 0, releaseSeconds = 0;
    std::string error;
};

class peer_RecallRoad
{
public:
    // Makes the medium of an assigned resource sit in the resource's drive (load, unload).
    using Place_f = std::function<void(const tlx::i_Resource_t&)>;
    struct Setup
    {
        tlx::i_ResourceManager_var rm;
        PortableServer::POA_var poa;
        std::string host;
        tlx::i_JobID_t jobID = 0;
        std::string partName;
        std::string partUUID;
        uint64_t bufId = 0;
        uint32_t blockSize = 0;
        bool sharedMemory = false; // the agent's output (its shMemRecall setting)
        // Family of the volumes' media. An assignment without one (a catalogue that learnt 0
        // from a drive reporting no known density, as tgtd's tapes) is given this one.
        tlx::i_Type_t mediumFamily = 0;
        Place_f place;
        unsigned timeout = 600;
        // Keeps the medium of a recall for the next file on the same volume: the agent daemon
        // keeps its drive and the tape its position, the next file is handed over with
        // UpdateResources. Given back before a file on another volume, after a failure and by
        // Finish.
        bool keepMedium = false;
    };

    explicit peer_RecallRoad(Setup a_setup);
    ~peer_RecallRoad();
    peer_RecallRoad(const peer_RecallRoad&) = delete;
    peer_RecallRoad& operator=(const peer_RecallRoad&) = delete;

    // Reserves a back-end agent daemon through the resource manager.
    void Reserve();
    tlx::i_BackEndAgent_ptr Agent() const { return m_bea.in(); }
    // Rebuilds the FRI of every volume into the temporary area and returns the files it
    // describes, by file id. Raises zyn_Error when a rebuild fails.
    std::vector<peer_MediaFile> LocateFiles(const std::vector<peer_RecallVolume>& a_volumes);
    // The volumes of files located by another road.
    void SetVolumes(const std::vector<peer_RecallVolume>& a_volumes) { m_volumes = a_volumes; }
    // Recalls one file located before; its bytes go to a_sink when one is given, else to the
    // result's data.
    peer_Recalled Recall(const peer_MediaFile& a_file,
                         const peer_FileUnpacker::Sink_f& a_sink = nullptr);
    // Bytes of the file in flight delivered so far: unpacked from shared memory, or the size of
    // the disk-buffer file the agent writes.
    uint64_t InFlight() const;
    // Gives back the medium kept from the last recall (keepMedium), if any.
    void Finish();
    void KeepMedium(bool a_keep)
    {
        m_setup.keepMedium = a_keep;
        if (!a_keep)
            Finish();
    }
    // Gives the medium and the daemon back.
    void Release();
    // Blocks of the running shared-memory recall taken out of the segment so far: a point of
    // progress a test can wait for.
    uint64_t BlocksTaken() const { return m_blocksTaken.load(); }

private:
    tlx::i_JobParams Params() const;
    // Queues the request (or the exchange of a_held for it) and waits for the assignment; the
    // medium is placed in its drive.
    tlx::i_Resource_t Obtain(const tlx::i_Resource_t& a_request, const tlx::i_Resource_t* a_held);
    tlx::i_Resource_t Request(const peer_RecallVolume& a_vol, uint32_t a_block,
                              uint64_t a_fileId) const;
    void GiveBack(const tlx::i_Resource_t& a_held);
    void GiveBackQuietly(const tlx::i_Resource_t& a_held);
    void WaitDone(tlx::i_CompletionStatus_e& a_status);
    std::string Collect(peer_FileUnpacker& a_unpack);

    Setup m_setup;
    peer_MigJob_i* m_job = nullptr;
    tlx::i_Job_var m_jobRef;
    tlx::i_BackEndAgent_var m_bea;
    std::vector<peer_RecallVolume> m_volumes;
    bool m_reserved = false;
    bool m_holding = false;     // m_held is kept from the last recall (keepMedium)
    tlx::i_Resource_t m_held{}; // the resource kept
    std::atomic<uint64_t> m_blocksTaken{0};
    std::atomic<const peer_FileUnpacker*> m_unpacking{nullptr};
};
