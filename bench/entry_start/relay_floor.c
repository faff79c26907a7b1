// The floor of the relay's exchange with a live endpoint: what any client of it must do at the
// least, as a small static program with nothing to load. It reads the endpoint file, takes the
// agent's lines from standard input to its end, sends every line as one request in one pipelined
// write on one connection, with the relay's heads, and writes each answered body as one line (an
// answer without a body, a notification's, writes nothing), as the relay does.
//
//   bench_relay_floor ENDPOINT_FILE < lines
//
// Exits 1 when the endpoint cannot be read or reached or answers anything but 200 or 202.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// A growing byte buffer; the program ends on a failed allocation.
struct bytes {
    char* data;
    size_t size, room;
};

static void reserve(struct bytes* b, size_t more) {
    if (b->size + more <= b->room) return;
    size_t room = b->room ? b->room : 65536;
    while (room < b->size + more) room *= 2;
    b->data = realloc(b->data, room);
    if (!b->data) exit(1);
    b->room = room;
}

static void append(struct bytes* b, const char* data, size_t size) {
    reserve(b, size);
    memcpy(b->data + b->size, data, size);
    b->size += size;
}

// Reads `fd` to its end.
static void read_all(int fd, struct bytes* b) {
    for (;;) {
        reserve(b, 65536);
        ssize_t n = read(fd, b->data + b->size, b->room - b->size);
        if (n <= 0) return;
        b->size += (size_t)n;
    }
}

static int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

// The text after `"key":` in the endpoint file, blanks skipped.
static const char* value_of(const char* json, const char* key) {
    char quoted[32];
    snprintf(quoted, sizeof quoted, "\"%s\"", key);
    const char* at = strstr(json, quoted);
    if (!at) return NULL;
    at = strchr(at + strlen(quoted), ':');
    if (!at) return NULL;
    for (++at; *at == ' ' || *at == '\t' || *at == '\n' || *at == '\r'; ++at) {
    }
    return at;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: bench_relay_floor ENDPOINT_FILE\n");
        return 2;
    }
    FILE* file = fopen(argv[1], "r");
    if (!file) return 1;
    char endpoint[4096];
    size_t length = fread(endpoint, 1, sizeof endpoint - 1, file);
    fclose(file);
    endpoint[length] = '\0';
    const char* port_text = value_of(endpoint, "port");
    const char* secret = value_of(endpoint, "secret");
    if (!port_text || !secret || *secret != '"') return 1;
    const int port = atoi(port_text);
    ++secret;
    const char* secret_end = strchr(secret, '"');
    if (!secret_end) return 1;

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in where = {0};
    where.sin_family = AF_INET;
    where.sin_port = htons((unsigned short)port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr*)&where, sizeof where) != 0) return 1;

    struct bytes input = {0};
    read_all(0, &input);
    struct bytes requests = {0};
    char head[1024];
    size_t asked = 0;
    for (size_t from = 0; from < input.size;) {
        const char* end = memchr(input.data + from, '\n', input.size - from);
        size_t line = end ? (size_t)(end - (input.data + from)) : input.size - from;
        if (line > 0) {
            int n = snprintf(head, sizeof head,
                             "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %.*s\r\n"
                             "Content-Type: application/json\r\nx-corvexa-client-pid: %d\r\n"
                             "x-corvexa-client-key: 0123456789abcdef0123456789abcdef\r\nContent-Length: %zu\r\n\r\n",
                             port, (int)(secret_end - secret), secret, (int)getpid(), line);
            append(&requests, head, (size_t)n);
            append(&requests, input.data + from, line);
            ++asked;
        }
        from += line + 1;
    }
    if (write_all(fd, requests.data, requests.size) != 0) return 1;

    // The answers come in the order of the requests, each with its length.
    struct bytes answers = {0};
    struct bytes out = {0};
    size_t at = 0;
    while (asked > 0) {
        const char* blank = answers.size > at ? memmem(answers.data + at, answers.size - at, "\r\n\r\n", 4) : NULL;
        size_t body = 0, status = 0, total = 0;
        if (blank) {
            const char* start = answers.data + at;
            const size_t head_size = (size_t)(blank - start) + 4;
            if (head_size < 12) return 1;
            status = (size_t)atoi(start + 9);
            // Each field follows a line end; the head's own end is the blank line's.
            for (const char* field = memmem(start, head_size - 2, "\r\n", 2); field && field < blank;
                 field = memmem(field + 2, (size_t)(blank + 2 - (field + 2)), "\r\n", 2)) {
                if (strncasecmp(field + 2, "content-length:", 15) == 0) body = (size_t)strtoul(field + 17, NULL, 10);
            }
            total = head_size + body;
        }
        if (!blank || answers.size - at < total) {
            reserve(&answers, 65536);
            ssize_t n = read(fd, answers.data + answers.size, answers.room - answers.size);
            if (n <= 0) return 1;
            answers.size += (size_t)n;
            continue;
        }
        if (status == 200) {
            append(&out, answers.data + at + total - body, body);
            append(&out, "\n", 1);
        } else if (status != 202) {
            return 1;
        }
        at += total;
        --asked;
    }
    close(fd);
    return write_all(1, out.data, out.size) == 0 ? 0 : 1;
}
