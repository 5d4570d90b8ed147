/* A stand-in for the system's dns_sd client library: records every call, one line each, in the
 * file named by FAKE_DNSSD_LOG; FAKE_DNSSD_RESULT (decimal) is what DNSServiceRegister answers. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct _DNSServiceRef_t *DNSServiceRef;
typedef void (*DNSServiceRegisterReply)(DNSServiceRef, uint32_t, int32_t, const char *,
    const char *, const char *, void *);

/* Appends and closes on every call, so lines build up in call order and can be read while the
   program still runs. With the variable unset or the file unopenable, the call goes unlogged and
   nothing fails. */
static void record(const char *line)
{
    const char *path = getenv("FAKE_DNSSD_LOG");
    FILE *file = path ? fopen(path, "a") : NULL;
    if (!file)
        return;
    fputs(line, file);
    fclose(file);
}

/* Passing a null pointer to %s is undefined, so null arguments are logged as a visible marker
   instead. */
static const char *text(const char *value)
{
    return value ? value : "(null)";
}

int32_t DNSServiceRegister(DNSServiceRef *ref, uint32_t flags, uint32_t interfaceIndex,
    const char *name, const char *regtype, const char *domain, const char *host,
    uint16_t port, uint16_t txtLen, const void *txtRecord, DNSServiceRegisterReply callBack,
    void *context)
{
    /* Reads the port in memory order, whatever the host's endianness: 8080 passed in network order
       logs as 1f90. */
    const unsigned char *bytes = (const unsigned char *)&port;
    char line[512];
    const char *result = getenv("FAKE_DNSSD_RESULT");
    (void)context;
    snprintf(line, sizeof line,
        "register flags=%u interface=%u name=%s type=%s domain=%s host=%s port=%02x%02x "
        "txt=%u,%s callback=%s\n",
        (unsigned)flags, (unsigned)interfaceIndex, text(name), text(regtype), text(domain),
        text(host), bytes[0], bytes[1], (unsigned)txtLen, txtRecord ? "set" : "(null)",
        callBack ? "set" : "(null)");
    record(line);
    *ref = (DNSServiceRef)malloc(1);
    /* Unset means 0, the API's success code. The callback is only logged, never invoked. */
    return result ? (int32_t)atoi(result) : 0;
}

void DNSServiceRefDeallocate(DNSServiceRef ref)
{
    record("deallocate\n");
    free(ref);
}
