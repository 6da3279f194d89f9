/* A libmodbus Modbus RTU peer for the device-address test: serves a register image (from
 * <base>) on a serial port at <address>, and takes the value written to register <da register>
 * as its new address from the next frame on, whether the write was sent to its address or as a
 * broadcast. Address 0 is refused (the register keeps the current address), as an RTU device
 * must. Usage: libmodbus_rtu_server <port> <image file> <base> <da register> <address>.
 * Prints "READY" and serves until killed. */
#include <errno.h>
#include <modbus/modbus.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s <port> <image file> <base> <da register> <address>\n", argv[0]);
        return 2;
    }
    long base = strtol(argv[3], NULL, 10);
    long da = strtol(argv[4], NULL, 10);
    int addr = (int)strtol(argv[5], NULL, 10);
    if (base < 0 || base > 65535 || da < 0 || da > 65535 || addr < 1 || addr > 247) return 2;
    modbus_mapping_t *map = modbus_mapping_new(0, 0, 65536, 0);
    FILE *f = fopen(argv[2], "rb");
    if (!map || !f) return 1;
    unsigned char b[2];
    for (long i = base; i < 65536 && fread(b, 1, 2, f) == 2; ++i)
        map->tab_registers[i] = (uint16_t)((b[0] << 8) | b[1]);
    fclose(f);
    map->tab_registers[da] = (uint16_t)addr;

    modbus_t *ctx = modbus_new_rtu(argv[1], 19200, 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, addr) < 0 || modbus_connect(ctx) < 0) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], modbus_strerror(errno));
        return 1;
    }
    printf("READY\n");
    fflush(stdout);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        int rc = modbus_receive(ctx, query);
        if (rc <= 0) continue; /* a frame for another address, or line noise */
        modbus_reply(ctx, query, rc, map);
        int wanted = map->tab_registers[da];
        if (wanted >= 1 && wanted <= 247) {
            if (wanted != addr) {
                addr = wanted;
                modbus_set_slave(ctx, addr);
            }
        } else {
            map->tab_registers[da] = (uint16_t)addr;
        }
    }
}
