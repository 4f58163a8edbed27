// The text of every code is what log readers and tools match on, so the
// whole list is checked byte for byte.
#include "lib/error_codes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Pins down error_text() in two halves: codes with a text of their own, and codes that only get
// their number printed. One table drives the first half, checking each constant against a
// written-out number and that number against its exact text. A second list holds the numbers
// between and around the table's codes, which must come back as "Error N". The last test keeps a
// returned pointer across a call on another thread, since callers hold such pointers without
// copying.
struct CODE_TEXT {
    // Filled in through the named constant, so it follows the header if a code is renumbered
    // there.
    int constant;
    // Written as a literal, independent of the header; this is the number that reaches
    // error_text().
    int value;
    // Expected text, compared by content and not by address.
    const char* text;
};

// One row for each code with a text: from -235 up to -100, then 0, then the HTTP statuses. Order
// doesn't matter to the test, and there is no end marker because the loop takes the array's own
// length. A code added to the header is checked only once it has a row here, and if it fills a gap
// its number must also leave the list of missing codes below.
const CODE_TEXT KNOWN[] = {
    {ERR_PROC_PARSE, -235, "a /proc entry was not parsed correctly"},
    {ERR_ABORTED_ON_EXIT, -232, "job was aborted on client exit"},
    {ERR_CRYPTO, -231, "encryption error"},
    {ERR_DB_CONN_LOST, -230, "DB connection lost during enumeration"},
    {ERR_SYMLINK, -229, "symlink() failed"},
    {ERR_RMDIR, -227, "rmdir() failed"},
    {ERR_TOO_MANY_EXITS, -226, "application exited too many times"},
    {ERR_BAD_FILENAME, -225, "file name is empty or has '..'"},
    {ERR_HTTP_PERMANENT, -224, "permanent HTTP error"},
    {ERR_CHOWN, -223, "chown() failed"},
    {ERR_GETGRNAM, -222, "getgrnam() failed"},
    {ERR_TRUNCATE, -218, "truncate() failed"},
    {ERR_FSYNC, -217, "fsync() failed"},
    {ERR_FFLUSH, -216, "fflush() failed"},
    {ERR_ACCT_WRITE, -213, "Couldn't write account file"},
    {ERR_INVALID_ACCOUNT_KEY, -212, "Invalid account key"},
    {ERR_MASTER_PAGE_PARSE, -211, "Couldn't parse master page"},
    {ERR_MASTER_PAGE_DOWNLOAD, -210, "Couldn't download master page"},
    {ERR_MASTER_PAGE_START, -209, "Couldn't start master page download"},
    {ERR_ACCT_CREATION_DISABLED, -208, "account creation disabled"},
    {ERR_BAD_PASSWD, -206, "bad password"},
    {ERR_BAD_EMAIL_ADDR, -205, "bad email address"},
    {ERR_IN_PROGRESS, -204, "operation in progress"},
    {ERR_NO_NETWORK_CONNECTION, -203, "no available network connection"},
    {ERR_SHMEM_NAME, -202, "can't get shared mem segment name"},
    {ERR_USER_PERMISSION, -201, "user permission"},
    {ERR_WRONG_SIZE, -200, "wrong size"},
    {ERR_RETRY, -199, "retry"},
    {ERR_INSUFFICIENT_RESOURCE, -198, "insufficient resources"},
    {ERR_ABORTED_VIA_GUI, -197, "result aborted via GUI"},
    {ERR_ALREADY_DONE, -196, "user already did result for this workunit"},
    {ERR_NO_APP_VERSION, -195, "no app version"},
    {ERR_ALREADY_RUNNING, -194, "already running"},
    {ERR_INVALID_EVENT, -193, "invalid event"},
    {ERR_MKDIR, -192, "mkdir() failed"},
    {ERR_NO_OPTION, -191, "no option"},
    {ERR_BAD_MAJOR_VERSION, -190, "bad major version"},
    {ERR_INVALID_URL, -189, "invalid URL"},
    {ERR_RESULT_UPLOAD, -187, "result upload failed"},
    {ERR_RESULT_DOWNLOAD, -186, "result download failed"},
    {ERR_RESULT_START, -185, "result start failed"},
    {ERR_HTTP_TRANSIENT, -184, "transient HTTP error"},
    {ERR_PROJECT_DOWN, -183, "project down"},
    {ERR_TIMEOUT, -182, "timeout"},
    {ERR_LISTEN, -181, "listen() failed"},
    {ERR_BIND, -180, "bind() failed"},
    {ERR_SIGNAL_OP, -179, "signal op"},
    {ERR_INVALID_PARAM, -178, "invalid parameter"},
    {ERR_TIMER_INIT, -176, "timer init"},
    {ERR_SOCKS_CONN_REFUSED, -175, "SOCKS: connection refused"},
    {ERR_SOCKS_CANT_REACH_HOST, -174, "SOCKS: can't reach host"},
    {ERR_SOCKS_UNSUPPORTED, -173, "SOCKS: unsupported"},
    {ERR_SOCKS_UNKNOWN_SERVER_VERSION, -172, "SOCKS: unknown server version"},
    {ERR_SOCKS_BAD_USER_PASS, -171, "SOCKS: bad user password"},
    {ERR_SOCKS_REQUEST_FAILED, -170, "SOCKS: request failed"},
    {ERR_SOCKS_UNKNOWN_FAILURE, -169, "SOCKS: unknown error"},
    {ERR_FTOK, -168, "ftok() failed"},
    {ERR_SEMOP, -167, "semop() failed"},
    {ERR_SEMCTL, -166, "semctl() failed"},
    {ERR_SEMGET, -165, "semget() failed"},
    {ERR_FILE_MISSING, -163, "file missing"},
    {ERR_NO_EXIT_STATUS, -162, "no exit status in scheduler request"},
    {ERR_NOT_FOUND, -161, "not found"},
    {ERR_REDUNDANT_STATE, -160, "state files have redundant entries"},
    {ERR_DB_INIT, -159, "can't init database"},
    {ERR_BAD_RESULT_STATE, -158, "bad result state"},
    {ERR_ASYNC_SELECT, -157, "async select() failed"},
    {ERR_SCHED_SHMEM, -156, "scheduler shared memory contents bad"},
    {ERR_AUTHENTICATION, -155, "authentication error"},
    {ERR_FCNTL, -154, "fcntl() failed"},
    {ERR_SOCKET, -153, "socket() failed"},
    {ERR_NETOPEN, -152, "netopen() failed"},
    {ERR_GETHOSTNAME, -151, "gethostname() failed"},
    {ERR_NOT_IMPLEMENTED, -150, "system call not implemented"},
    {ERR_NOT_EXITED, -149, "process didn't exit"},
    {ERR_EXEC, -148, "exec() failed"},
    {ERR_FORK, -147, "fork() failed"},
    {ERR_SHMAT, -146, "shmat() failed"},
    {ERR_SHMCTL, -145, "shmctl() failed"},
    {ERR_SHMGET, -144, "shmget() failed"},
    {ERR_READDIR, -143, "readdir() failed"},
    {ERR_FSCANF, -140, "scanf()/fscanf() failed"},
    {ERR_FGETS, -139, "gets()/fgets() failedj"},
    {ERR_DB_CANT_CONNECT, -138, "can't connect to database"},
    {ERR_DB_NOT_UNIQUE, -137, "database lookup not unique"},
    {ERR_DB_NOT_FOUND, -136, "no database rows found in lookup/enumerate"},
    {ERR_BAD_HEX_FORMAT, -134, "hex format key data bad"},
    {ERR_BENCHMARK_FAILED, -133, "benchmark failed"},
    {ERR_GETRUSAGE, -132, "getrusage() failed"},
    {ERR_FILE_TOO_BIG, -131, "file size too big"},
    {ERR_ALREADY_ATTACHED, -130, "already attached to project"},
    {ERR_PREFS_FORBID_WORK, -129, "user preferences say can't start work"},
    {ERR_UPLOAD_PERMANENT, -128, "permanent upload error"},
    {ERR_UPLOAD_TRANSIENT, -127, "transient upload error"},
    {ERR_BAD_FORMAT, -126, "bad file format"},
    {ERR_SIGNAL_CATCH, -125, "caught signal"},
    {ERR_THREAD, -124, "thread failure"},
    {ERR_NO_SIGNATURE, -123, "no signature"},
    {ERR_DUP, -122, "dup() failed"},
    {ERR_OPEN, -121, "open() failed"},
    {ERR_RSA_FAILED, -120, "RSA key check failed for file"},
    {ERR_MD5_FAILED, -119, "md5 checksum failed for file"},
    {ERR_BUFFER_OVERFLOW, -118, "buffer overflow"},
    {ERR_NEG, -117, "unexpected negative value"},
    {ERR_NULL, -116, "unexpected null pointer"},
    {ERR_UPLOAD_TIMEOUT, -115, "file upload timed out"},
    {ERR_DOWNLOAD_TIMEOUT, -114, "file download timed out"},
    {ERR_GETHOSTBYNAME, -113, "can't resolve hostname"},
    {ERR_XML_PARSE, -112, "unexpected XML tag or syntax"},
    {ERR_OPENDIR, -111, "opendir() failed"},
    {ERR_UNLINK, -110, "unlink() failed"},
    {ERR_RENAME, -109, "rename() failed"},
    {ERR_FOPEN, -108, "fopen() failed"},
    {ERR_CONNECT, -107, "connect() failed"},
    {ERR_IO, -106, "system I/O error"},
    {ERR_FWRITE, -105, "fwrite() failed"},
    {ERR_FREAD, -104, "fread() failed"},
    {ERR_WRITE, -103, "write() failed"},
    {ERR_READ, -102, "read() failed"},
    {ERR_MALLOC, -101, "malloc() failed"},
    {ERR_SELECT, -100, "select() failed"},
    {ERR_SUCCESS, 0, "Success"},
    {HTTP_STATUS_NOT_FOUND, 404, "HTTP file not found"},
    {HTTP_STATUS_PROXY_AUTH_REQUIRED, 407, "HTTP proxy authentication failure"},
    {HTTP_STATUS_RANGE_REQUEST_ERROR, 416, "HTTP range request error"},
    {HTTP_STATUS_INTERNAL_SERVER_ERROR, 500, "HTTP internal server error"},
    {HTTP_STATUS_NOT_IMPLEMENTED, 501, "HTTP not implemented"},
    {HTTP_STATUS_BAD_GATEWAY, 502, "HTTP bad gateway"},
    {HTTP_STATUS_SERVICE_UNAVAILABLE, 503, "HTTP service unavailable"},
    {HTTP_STATUS_GATEWAY_TIMEOUT, 504, "HTTP gateway timeout"},
};

TEST(ErrorText, EveryKnownCodeHasItsValueAndExactText) {
    // The EXPECT checks don't stop the loop, so one run reports every row that differs.
    for (const CODE_TEXT& c : KNOWN) {
        // Catches a renumbered constant: if ERR_TIMEOUT became -183, this would compare -183 with
        // -182 and fail, even though both numbers have a text.
        EXPECT_EQ(c.constant, c.value);
        // Looks up the literal number, so the text is tied to the value found in logs, whatever
        // the constant's name is. A null result fails here without a crash.
        EXPECT_STREQ(error_text(c.value), c.text) << c.value;
    }
}

TEST(ErrorText, CodesWithoutTextPrintTheirNumber) {
    // The first fifteen are all the holes in the table between -235 and -100, such as -234 and
    // -233 below -232. The rest lie outside its ranges: -236 and -99 are one step past the ends,
    // 403 and 505 sit next to known HTTP statuses, and -1, 1 and 200 are other plain values.
    const int missing[] = {-234, -233, -228, -221, -220, -219, -215, -214, -207, -188, -177,
                           -164, -142, -141, -135, -99,  -236, 1,    200,  403,  505,  -1};
    for (int code : missing) {
        // The sign belongs to the number, so -234 must give "Error -234" and 200 must give "Error
        // 200".
        EXPECT_EQ(std::string(error_text(code)), "Error " + std::to_string(code));
    }
}

TEST(ErrorText, UnknownCodeTextIsNotClobberedByAnotherThread) {
    // -228 is one of the gaps, so its text has to be made from the number. The pointer is kept
    // uncopied on purpose; a copy would hide a later overwrite.
    const char* mine = error_text(-228);
    // Another unknown code makes the second thread build a text too. With one buffer shared by all
    // threads, mine would now read "Error -99999".
    std::thread other([] { error_text(-99999); });
    // Joining first ensures the other call has finished before the text is compared, and a thread
    // object still joinable at its destruction would end the program.
    other.join();
    EXPECT_STREQ(mine, "Error -228");
}

}  // namespace
