/* A lower bound of the service over HTTP, in plain C: one thread accepts on 127.0.0.1, reads
 * one request per connection, makes the transfer text with the fused pipeline
 * (FusedLowerBound.c, which opens its database connection per call), writes the JSON reply
 * with "Connection: close" and closes. No sessions, no credentials, no checks.
 *
 *   lower-bound-server <port> <database>
 *
 * A path holding "GetLicenseStats/" reads the statistics of the licence named after it (the
 * GUID with its braces as %7B and %7D); every other path reads all licences. */
#include "FusedLowerBound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static int WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return 0;
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

/* The head and the body in one call: written apart, the body's first segment could wait for
 * the client's delayed acknowledgement of the head (Nagle), tens of milliseconds. */
static int WriteReply(int fd, const char* head, size_t h, const char* body, size_t n) {
    struct iovec parts[2] = {{(void*)head, h}, {(void*)body, n}};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t w = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (w < 0) return 0;
    if ((size_t)w < h) return WriteAll(fd, head + w, h - (size_t)w) && WriteAll(fd, body, n);
    return WriteAll(fd, body + ((size_t)w - h), n - ((size_t)w - h));
}

/* Copies the text into the reply body, escaping CR and LF as JSON requires. */
static size_t Escaped(const char* text, size_t n, char* out) {
    char* o = out;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\r') {
            *o++ = '\\';
            *o++ = 'r';
        } else if (text[i] == '\n') {
            *o++ = '\\';
            *o++ = 'n';
        } else {
            *o++ = text[i];
        }
    }
    return (size_t)(o - out);
}

static void Serve(int fd, const char* db) {
    char request[8192];
    size_t got = 0;
    while (got < sizeof request - 1) {
        const ssize_t r = recv(fd, request + got, sizeof request - 1 - got, 0);
        if (r <= 0) return;
        got += (size_t)r;
        request[got] = '\0';
        if (strstr(request, "\r\n\r\n")) break;
    }
    const char* member = "FDQueryLicenses";
    const char* sql = "SELECT * FROM License";
    char guid[64] = {0};
    const char* stats = strstr(request, "GetLicenseStats/");
    if (stats) {
        const char* p = stats + strlen("GetLicenseStats/");
        size_t k = 0;
        while (*p && *p != ' ' && *p != '?' && k < sizeof guid - 2) {
            if (strncmp(p, "%7B", 3) == 0 || strncmp(p, "%7b", 3) == 0) {
                guid[k++] = '{';
                p += 3;
            } else if (strncmp(p, "%7D", 3) == 0 || strncmp(p, "%7d", 3) == 0) {
                guid[k++] = '}';
                p += 3;
            } else {
                guid[k++] = *p++;
            }
        }
        member = "LicenseStat";
        sql = "SELECT * FROM LicenseStat WHERE (LicenseGUID = :LicenseGUID)";
    }
    char* text = NULL;
    const size_t n = FusedLowerBoundRead(db, sql, stats ? guid : NULL, &text);
    char* body = malloc(2 * n + 64);
    if (!text || !body) {
        const char* failed = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        WriteAll(fd, failed, strlen(failed));
    } else {
        size_t length = (size_t)sprintf(body, "{\"result\":[{\"%s\":\"", member);
        length += Escaped(text, n, body + length);
        memcpy(body + length, "\"}]}", 4);
        length += 4;
        char head[256];
        const int h = snprintf(head, sizeof head,
                               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                               "Connection: close\r\n\r\n",
                               length);
        WriteReply(fd, head, (size_t)h, body, length);
    }
    free(body);
    free(text);
    shutdown(fd, SHUT_WR);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: lower-bound-server <port> <database>\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 128) != 0) {
        perror("lower-bound-server");
        return 1;
    }
    for (;;) {
        const int fd = accept(listener, NULL, NULL);
        if (fd < 0) continue;
        Serve(fd, argv[2]);
        close(fd);
    }
}
