/* Peer server of the simulator benchmark: serves a register image (one register per line of
 * the image file, from register 40000) with libmodbus on 127.0.0.1:<port>, many connections at
 * once through select(). Usage: libmodbus_server <image> <port> */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    FILE* f = fopen(argv[1], "r");
    if (!f) return 2;
    modbus_mapping_t* map = modbus_mapping_new_start_address(0, 0, 0, 0, 40000, 0x10000 - 40000, 0, 0);
    int v, n = 0;
    while (fscanf(f, "%d", &v) == 1 && n < 0x10000 - 40000) map->tab_registers[n++] = (uint16_t)v;
    fclose(f);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[2]));
    int server = modbus_tcp_listen(ctx, 64);
    if (server < 0) return 1;
    printf("ready\n");
    fflush(stdout);
    fd_set all;
    FD_ZERO(&all);
    FD_SET(server, &all);
    int fdmax = server;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set rd = all;
        if (select(fdmax + 1, &rd, NULL, NULL, NULL) < 0) return 1;
        for (int fd = 0; fd <= fdmax; fd++) {
            if (!FD_ISSET(fd, &rd)) continue;
            if (fd == server) {
                int c = modbus_tcp_accept(ctx, &server);
                if (c >= 0) {
                    FD_SET(c, &all);
                    if (c > fdmax) fdmax = c;
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                modbus_reply(ctx, query, rc, map);
            } else if (rc == -1) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}
