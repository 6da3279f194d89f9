/* A second independent Modbus TCP peer for the device tests and the benchmark: libmodbus
 * serving a register image (every register 0-65535 exists, the image from <base>).
 * Usage: libmodbus_server <image file> <base address>. Prints "READY <port>" and serves one
 * connection after the other until killed. */
#include <arpa/inet.h>
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <image file> <base address>\n", argv[0]);
        return 2;
    }
    modbus_mapping_t *map = modbus_mapping_new(0, 0, 65536, 0);
    FILE *f = fopen(argv[1], "rb");
    if (!map || !f) return 1;
    long base = strtol(argv[2], NULL, 10);
    unsigned char b[2];
    for (long i = base; i < 65536 && fread(b, 1, 2, f) == 2; ++i)
        map->tab_registers[i] = (uint16_t)((b[0] << 8) | b[1]);
    fclose(f);

    modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
    int server = modbus_tcp_listen(ctx, 1);
    if (server < 0) return 1;
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    getsockname(server, (struct sockaddr *)&addr, &len);
    printf("READY %d\n", ntohs(addr.sin_port));
    fflush(stdout);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        if (modbus_tcp_accept(ctx, &server) < 0) continue;
        for (;;) {
            int rc = modbus_receive(ctx, query);
            if (rc > 0)
                modbus_reply(ctx, query, rc, map);
            else if (rc == -1)
                break;
        }
        modbus_close(ctx);
    }
}
