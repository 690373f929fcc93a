// The message store of a protocol session: HSMS messages held under integer
// handles while they are built, parsed, read, sent and released, the last
// HSMS error code, and fresh system bytes.
#pragma once

#include "HSMS/qHSMS.h"
#include "Utility/UtilityLogger.h"
#include "Utility/qUtility.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qHSMS
{
// The buffer vector of a stored message: its buffers, read as WSABUFs in the
// layout of HSMSMessage below. Buffers 0 and 1 and every item of a parsed
// frame lie in the message's block, and such an item is kept as the offset of
// its header there: its two buffers are read back from the header bytes. Two
// WSABUFs per item would cost 16 or 32 bytes for an item that may take 2 bytes
// on the wire, 8 or 16 times the frame; the offset costs 4. Items appended
// later are pairs of WSABUFs whose arrays belong to the message.
class MessageBufferList
{
public:
    class const_iterator
    {
    public:
        const_iterator(const MessageBufferList* pList, size_t nIndex) : m_pList(pList), m_nIndex(nIndex) {}
        WSABUF operator*() const { return (*m_pList)[m_nIndex]; }
        const_iterator& operator++()
        {
            ++m_nIndex;
            return *this;
        }
        bool operator!=(const const_iterator& other) const { return m_nIndex != other.m_nIndex; }

    private:
        const MessageBufferList* m_pList;
        size_t m_nIndex;
    };

    explicit MessageBufferList(char* pBlock) : m_pBlock(pBlock) {}
    ~MessageBufferList();

    MessageBufferList(const MessageBufferList&) = delete;
    MessageBufferList& operator=(const MessageBufferList&) = delete;

    size_t size() const { return 2 + 2 * m_vecBlockItems.size() + m_vecAppended.size(); }
    WSABUF operator[](size_t nIndex) const;
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

    // Room for nItems items in the block; may throw, before anything is kept.
    void ReserveBlockItems(size_t nItems) { m_vecBlockItems.reserve(nItems); }
    // The next item of the block, its header (format byte and the fewest
    // length bytes) at nOffset, its data right behind. Only before any item
    // is appended.
    void AddBlockItem(unsigned int nOffset) { m_vecBlockItems.push_back(nOffset); }
    // Room for one more appended item, growing geometrically; may throw,
    // before anything changes, so that AppendItem cannot fail.
    void ReserveAppendedItem();
    // Takes over the arrays of an item's header and body (the body may have none).
    void AppendItem(const WSABUF& header, const WSABUF& body);

private:
    char* m_pBlock;
    std::vector<unsigned int> m_vecBlockItems;
    std::vector<WSABUF> m_vecAppended;
};

// A stored message: its own wire image cut into buffers, so that appending an
// item never moves what is already there and sending is a concatenation.
//   buffer 0       4 bytes, MessageLength, big-endian (10 + the item bytes)
//   buffer 1       the 10 header bytes as on the wire
//   buffer 2 + 2i  the header of item i (format byte and 1 to 3 length bytes)
//   buffer 3 + 2i  the data of item i (no array for a List or an empty item)
// The record is allocated together with a block of bytes behind it: buffers 0
// and 1 always lie there, and so does every item of a parsed frame, each
// header followed by its data, so that the block is the message's wire image.
// An item appended later has two arrays of its own, allocated with new[].
struct HSMSMessage
{
    // A record followed by nBlockBytes bytes for the buffers cut from its
    // block, with room for nBlockItems items there. Released with delete.
    static std::unique_ptr<HSMSMessage> New(size_t nBlockBytes, size_t nBlockItems);

    HSMSMessage(const HSMSMessage&) = delete;
    HSMSMessage& operator=(const HSMSMessage&) = delete;

    // The record and its block are one allocation.
    static void operator delete(void* p) { ::operator delete(p); }

    unsigned int GetItemCount() const { return static_cast<unsigned int>(vecBuffer.size() / 2 - 1); }
    char* Block() { return reinterpret_cast<char*>(this + 1); }

    // The 0-based index of the current item; equal to the item count when it
    // stands after the last item.
    unsigned int nItemPosition;
    MessageBufferList vecBuffer;

private:
    HSMSMessage();
};

// One line of an SML trace. A 2-byte-character item gives a wide line, every
// other item a narrow one.
struct SmlTraceLine
{
    bool bWide;
    std::string strNarrow;
    std::wstring strWide;
};

// Operations that return bool return false on failure and leave the reason
// (an HSMSErrorCode) in m_iErrorCode. Every operation takes m_csLock, which
// the same thread may hold already.
class CProtocolSession::Impl
{
public:
    Impl();
    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Messages and their headers.
    bool CreateMessage(unsigned short sSessionID, unsigned char chHeaderByte2, unsigned char chHeaderByte3,
                       unsigned char chPType, unsigned char chSType, unsigned int iSystemBytes, int* iMessageID);
    bool DeleteMessage(int iMessageID);
    void ClearAll();
    bool GetHeader(int iMessageID, unsigned short* sSessionID, unsigned char* chHeaderByte2,
                   unsigned char* chHeaderByte3, unsigned char* chPType, unsigned char* chSType,
                   unsigned int* iSystemBytes);
    bool GetTotalLength(int iMessageID, unsigned int* MessageLength);
    bool GetItemCount(int iMessageID, unsigned int* nItemCount);
    bool SetItemPosition(int iMessageID, unsigned int nPosition);
    bool GetItemPosition(int iMessageID, unsigned int* nPosition);
    unsigned int GetNewSystemBytes();
    // The stored message, for a sender that holds m_csLock while it walks the
    // buffers; null when the store holds no such message.
    HSMSMessage* GetMessageBuffers(int iMessageID);

    // Items. pData holds nCount elements of the format's width in host order,
    // or in network order when bAsIs is set; sEncodingType is in host order.
    bool AddItem(int iMessageID, unsigned char chFormat, const void* pData, unsigned int nCount,
                 unsigned short sEncodingType, bool bAsIs);
    // The item at the cursor: its format code and its length field (the child
    // count of a List, the data bytes of everything else).
    bool GetItemFormat(int iMessageID, unsigned char* chFormat, unsigned int* iDataByteOrListItemCount);
    // Copies at most nMaxCount elements of the item at the cursor into pOut in
    // host order, without a terminator.
    bool GetItem(int iMessageID, void* pOut, unsigned int nMaxCount, unsigned short* sEncodingType);
    static void MakeItemHeader(unsigned char chFormat, WSABUF* pHeader, unsigned int nCount);
    static void MakeItemBody(unsigned char chFormat, WSABUF* pBody, const void* pData, unsigned int nCount,
                             unsigned short sEncodingType, bool bAsIs);

    // Received frames: the bytes from the length field on. A message created
    // before a failure stays stored under the handle returned; the caller
    // deletes every non-zero handle.
    bool ParseMessage(const char* pData, unsigned int nLength, int* iMessageID);
    // Checks that every List is followed by the child items it declares; the
    // cursor is put back.
    bool ValidateMessage(int iMessageID);
    // With the cursor on a List: checks its subtree and leaves the cursor on
    // its last descendant.
    bool ValidateList(int iMessageID);

    // SML trace. The lines have nowhere to go, so none is built: the walk
    // reads every item as the trace would, which leaves the same error code,
    // and puts the cursor back.
    void DumpMessage(int iMessageID);
    // The same walk, formatting the lines into pLines when it is not null.
    void TraceMessage(int iMessageID, std::vector<SmlTraceLine>* pLines);
    // With the cursor on a List whose line is out: the lines of its subtree.
    bool DumpList(int iMessageID, unsigned int* iDepth, std::vector<SmlTraceLine>* pLines = NULL);
    // The line of the item at the cursor; false when it could not be read.
    bool DumpItem(int iMessageID, unsigned char chFormat, unsigned int iDataByteOrListItemCount,
                  unsigned int nIndex, unsigned int iDepth, std::vector<SmlTraceLine>* pLines = NULL);

    qUtility::CCriticalSection m_csLock;
    int m_iErrorCode;
    std::deque<char*> m_queSentControlBuffer;
    std::deque<char*> m_queSentPrimaryBuffer;
    std::map<int, HSMSMessage*> m_mapMessage;
    volatile LONG m_iMessageIDCounter;
    volatile LONG m_iSystemBytesCounter;
    // Utility loggers that nothing writes through: "Unnamed", and
    // "qHSMSSMLLOG" for the SML trace, which shows none of the display parts.
    qUtility::CLogger m_logger;
    qUtility::CLogger m_smlLogger;

private:
    // Whether the 10 header bytes at pHeader pass the rules of their SType.
    static bool HeaderPassesSTypeRules(const unsigned char* pHeader);
    // A new record: buffer 0 holding 10, buffer 1 the 10 header bytes at
    // pHeader, nItemBytes more bytes in its block and room in the buffer
    // vector for nItems more items.
    static std::unique_ptr<HSMSMessage> NewMessage(const unsigned char* pHeader, size_t nItemBytes, size_t nItems);
    // The message of a received frame whose header has passed its rules,
    // with every item up to the first that the frame refuses, whose code it
    // leaves in iCode (0 when every item was taken). Throws when memory
    // cannot be had.
    static std::unique_ptr<HSMSMessage> ParseItems(const unsigned char* pFrame, unsigned int nLength, int* iCode);

    // The caller holds m_csLock for these.
    // Stores the message under a fresh handle and returns the handle.
    int StoreMessage(std::unique_ptr<HSMSMessage> pMessage);
    // The stored message, or null with HSMS_ERROR_MESSAGE_NOT_FOUND.
    HSMSMessage* LookUp(int iMessageID);
    // The stored message if an item stands at its cursor, or null with
    // HSMS_ERROR_MESSAGE_NOT_FOUND or HSMS_ERROR_OUT_OF_RANGE.
    HSMSMessage* LookUpItemAtCursor(int iMessageID);
    // The child count of the List at the cursor; false with the code of the
    // read, or HSMS_ERROR_INVALID_FORMAT for an item of another format.
    bool ReadListAtCursor(int iMessageID, unsigned int* nChildCount);
};
}
