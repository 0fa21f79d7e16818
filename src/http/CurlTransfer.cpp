#include "CurlTransfer.h"

#include "AtomicFile.h"
#include "HelperError.h"
#include "Text.h"
#include "TransportError.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace korvanel {

namespace {

template <typename Value> void option(CURL* easy, CURLoption name, Value value) {
    if (const CURLcode rc = curl_easy_setopt(easy, name, value); rc != CURLE_OK) {
        throw TransportError(rc, curl_easy_strerror(rc));
    }
}

[[noreturn]] void fileFailure(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

constexpr long bufferBytes = 256 * 1024;

// The disk starts writing each stretch of a download this long as soon as it
// is complete, so the flush before the rename waits only for the last one
// instead of the whole file. (Left to the kernel, a 1 GiB download sat in
// memory until that flush, which then took half a second.)
constexpr off_t writeBackBytes = 8 << 20;

bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

} // namespace

CurlTransfer::CurlTransfer(const HTTPPerforming::Request& request, const CurlSettings& settings)
    : easy_(curl_easy_init()), cancel_(request.cancel), progress_(request.onProgress),
      progressInterval_(settings.progressInterval), lastReport_(std::chrono::steady_clock::now()) {
    if (easy_ == nullptr) {
        throw TransportError(CURLE_FAILED_INIT, "cannot create an HTTP transfer");
    }
    option(easy_, CURLOPT_URL, request.url.c_str());
    option(easy_, CURLOPT_PRIVATE, this);
    option(easy_, CURLOPT_NOSIGNAL, 1L);
    option(easy_, CURLOPT_ERRORBUFFER, errorText_);
    // Only the web: a file:// or other scheme slipped into a URL is refused.
    option(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // Large files move in fewer, larger system calls than libcurl's 16 KiB
    // and 64 KiB defaults would make; each transfer holds both buffers.
    option(easy_, CURLOPT_BUFFERSIZE, bufferBytes);
    option(easy_, CURLOPT_UPLOAD_BUFFERSIZE, bufferBytes);
    option(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
    option(easy_, CURLOPT_WRITEDATA, this);
    // The time-out bounds a stall, not a whole transfer: connecting, and then
    // any stretch in which not a single byte moves.
    const double seconds = std::max(request.timeoutSeconds, 0.001);
    option(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(seconds * 1000)));
    option(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    option(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(seconds)));
    if (settings.caFile) {
        option(easy_, CURLOPT_CAINFO, settings.caFile->c_str());
    }
    if (progress_ || cancel_) {
        option(easy_, CURLOPT_NOPROGRESS, 0L);
        option(easy_, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
        option(easy_, CURLOPT_XFERINFODATA, this);
    }
}

CurlTransfer::~CurlTransfer() {
    release();
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
    dropDownload();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::unique_ptr<CurlTransfer> CurlTransfer::perform(const HTTPPerforming::Request& request,
                                                    std::optional<std::string> body,
                                                    const CurlSettings& settings) {
    std::unique_ptr<CurlTransfer> transfer(new CurlTransfer(request, settings));
    const bool posts = transfer->setPerformBody(request.method, std::move(body));
    transfer->setHeaders(request.headers, posts);
    return transfer;
}

std::unique_ptr<CurlTransfer> CurlTransfer::download(const HTTPPerforming::Request& request,
                                                     const fs::path& destination,
                                                     const CurlSettings& settings) {
    std::unique_ptr<CurlTransfer> transfer(new CurlTransfer(request, settings));
    transfer->setHeaders(request.headers, false);
    if (request.method != "GET") {
        option(transfer->easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    transfer->openDownload(destination);
    return transfer;
}

std::unique_ptr<CurlTransfer> CurlTransfer::upload(const HTTPPerforming::Request& request,
                                                   const fs::path& source,
                                                   const CurlSettings& settings) {
    std::unique_ptr<CurlTransfer> transfer(new CurlTransfer(request, settings));
    transfer->setHeaders(request.headers, false);
    if (request.method != "PUT") {
        option(transfer->easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    transfer->openUpload(source);
    return transfer;
}

void CurlTransfer::setHeaders(const std::vector<HTTPPerforming::Header>& headers,
                              bool suppressContentType) {
    bool hasContentType = false;
    for (const auto& [name, value] : headers) {
        // "Name;" is libcurl's spelling of a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers_ = curl_slist_append(headers_, line.c_str());
        hasContentType = hasContentType || Text::asciiLower(name) == "content-type";
    }
    // libcurl would label a posted body as a form; the caller's request says
    // what the body is, or nothing does.
    if (suppressContentType && !hasContentType) {
        headers_ = curl_slist_append(headers_, "Content-Type:");
    }
    option(easy_, CURLOPT_HTTPHEADER, headers_);
}

bool CurlTransfer::setPerformBody(const std::string& method, std::optional<std::string> body) {
    if (!body && method == "GET") {
        return false;
    }
    if (!body && method == "HEAD") {
        option(easy_, CURLOPT_NOBODY, 1L);
        return false;
    }
    const bool posts = body || method == "POST";
    if (posts) {
        // A POST without a body still says so with "Content-Length: 0".
        requestBody_ = body.value_or(std::string());
        option(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody_->size()));
        option(easy_, CURLOPT_POSTFIELDS, requestBody_->data());
    }
    if (method != "POST") {
        option(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return posts;
}

void CurlTransfer::openDownload(const fs::path& destination) {
    destination_ = destination;
    // ".<name>.part-XXXXXX" beside the destination, so the final rename never
    // crosses file systems. (Appended piecewise: g++ 12 warns falsely about
    // "." + std::string in optimised builds.)
    std::string name = ".";
    name += destination.filename().string();
    name += ".part-XXXXXX";
    std::string pattern = (destination.parent_path() / name).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
        fileFailure("cannot create download file", pattern, errno);
    }
    temporary_ = pattern;
    downloading_ = true;
    digest_ = std::make_unique<DownloadDigest>(fd_);
}

void CurlTransfer::openUpload(const fs::path& source) {
    fd_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        fileFailure("cannot open upload file", source, errno);
    }
    destination_ = source; // named in a later read error
    option(easy_, CURLOPT_UPLOAD, 1L);
    option(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    option(easy_, CURLOPT_READFUNCTION, &CurlTransfer::onRead);
    option(easy_, CURLOPT_READDATA, this);
    option(easy_, CURLOPT_SEEKFUNCTION, &CurlTransfer::onSeek);
    option(easy_, CURLOPT_SEEKDATA, this);
}

size_t CurlTransfer::onBody(char* data, size_t size, size_t count, void* opaque) {
    auto* self = static_cast<CurlTransfer*>(opaque);
    const size_t total = size * count;
    if (!self->downloading_) {
        self->responseBody_.append(data, total);
        return total;
    }
    long status = 0;
    curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (!isSuccess(status)) {
        return total; // a refused download keeps no body
    }
    return self->writePiece(data, total) ? total : 0;
}

bool CurlTransfer::writePiece(const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0 && errno != EINTR) {
            fileError_ = errno;
            return false;
        }
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    written_ += static_cast<off_t>(size);
    digest_->written(data, size);
    if (written_ - writtenBack_ >= writeBackBytes) {
        // Only a hint: where it fails, the flush before the rename still
        // writes everything and reports any error.
        ::sync_file_range(fd_, writtenBack_, written_ - writtenBack_, SYNC_FILE_RANGE_WRITE);
        writtenBack_ = written_;
    }
    return true;
}

size_t CurlTransfer::onRead(char* buffer, size_t size, size_t count, void* opaque) {
    auto* self = static_cast<CurlTransfer*>(opaque);
    for (;;) {
        const ssize_t n = ::read(self->fd_, buffer, size * count);
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
            self->fileError_ = errno;
            return CURL_READFUNC_ABORT;
        }
    }
}

int CurlTransfer::onSeek(void* opaque, curl_off_t offset, int origin) {
    auto* self = static_cast<CurlTransfer*>(opaque);
    return ::lseek(self->fd_, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_CANTSEEK
                                                                      : CURL_SEEKFUNC_OK;
}

// Reports progress no more often than the interval allows, and only when
// something moved; stops the transfer once the caller has cancelled it.
int CurlTransfer::onProgress(void* opaque, curl_off_t downloadTotal, curl_off_t downloaded,
                             curl_off_t uploadTotal, curl_off_t uploaded) {
    auto* self = static_cast<CurlTransfer*>(opaque);
    if (self->cancelRequested()) {
        return 1;
    }
    if (!self->progress_) {
        return 0;
    }
    const TransferProgress now = self->downloading_ ? TransferProgress{downloaded, downloadTotal}
                                                    : TransferProgress{uploaded, uploadTotal};
    const auto time = std::chrono::steady_clock::now();
    if ((now.done == self->reported_.done && now.total == self->reported_.total) ||
        time - self->lastReport_ < self->progressInterval_) {
        return 0;
    }
    self->lastReport_ = time;
    self->reported_ = now;
    self->progress_(now);
    return 0;
}

void CurlTransfer::wakeOnCancel(std::function<void()> wake) {
    if (cancel_) {
        cancel_->onCancel(std::move(wake));
    }
}

// The caller hears nothing more of this transfer: no wake-up, no progress.
void CurlTransfer::release() {
    wakeOnCancel({});
    progress_ = nullptr;
}

void CurlTransfer::finish(CURLcode result) {
    Outcome outcome;
    std::exception_ptr error;
    try {
        outcome = collect(result);
    } catch (...) {
        error = std::current_exception();
    }
    // Whatever was not moved into place is gone before the caller hears of it.
    dropDownload();
    release();
    completion_(error, std::move(outcome));
}

void CurlTransfer::fail(std::exception_ptr error) {
    dropDownload();
    release();
    completion_(error, Outcome{});
}

CurlTransfer::Outcome CurlTransfer::collect(CURLcode result) {
    if (fileError_ != 0) {
        fileFailure(downloading_ ? "cannot write download file" : "cannot read upload file",
                    downloading_ ? temporary_ : destination_, fileError_);
    }
    if (result != CURLE_OK) {
        if (cancelRequested()) {
            throw TransferCancelled();
        }
        throwTransportError(result);
    }
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) {
        throw HelperError::io("no HTTP response");
    }
    Outcome outcome{std::move(responseBody_), responseHeaders()};
    outcome.response.status = static_cast<int>(status);
    if (downloading_ && isSuccess(status)) {
        outcome.response.bodySha256 = keepDownload();
    }
    return outcome;
}

HTTPPerforming::Response CurlTransfer::responseHeaders() const {
    HTTPPerforming::Response response;
    curl_header* previous = nullptr;
    // -1: the last request of the transfer, past any interim 1xx answers.
    while ((previous = curl_easy_nextheader(easy_, CURLH_HEADER, -1, previous)) != nullptr) {
        response.headers.emplace_back(previous->name, previous->value);
    }
    return response;
}

std::string CurlTransfer::keepDownload() {
    // The body reaches the disk before its name does, so a power cut leaves
    // the old destination or the whole new one. Only the bytes and the size
    // matter, not the times; the folder is the caller's to flush.
    if (::fdatasync(fd_) != 0) {
        fileFailure("cannot flush download file", temporary_, errno);
    }
    std::string digest = digest_->finish();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        fileFailure("cannot close download file", temporary_, errno);
    }
    AtomicFile::replace(temporary_, destination_, AtomicFile::Durability::contentOnly);
    temporary_.clear();
    return digest;
}

void CurlTransfer::dropDownload() {
    digest_.reset(); // it reads the file until it stops
    if (!temporary_.empty()) {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

void CurlTransfer::throwTransportError(CURLcode result) const {
    // Connected, but what came back was not HTTP at all.
    char* address = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &address);
    const bool connected = address != nullptr && address[0] != '\0';
    if (connected && (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL)) {
        throw HelperError::io("no HTTP response");
    }
    throw TransportError(result, errorText_[0] != '\0' ? errorText_ : curl_easy_strerror(result));
}

} // namespace korvanel
