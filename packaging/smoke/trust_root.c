/* trust_root.exe <ca.pem>: adds a certificate authority to the current user's trusted root
 * store, the way a Windows user trusts a development authority. The wine smoke tests run it in
 * their fresh prefix so the programs under test reach cloudsim with their ordinary trust: the
 * app through Qt's system store, the updater through curl's native store option. */

#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: trust_root <ca.pem>\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "trust_root: cannot open %s\n", argv[1]);
        return 1;
    }
    static char pem[65536];
    const size_t n = fread(pem, 1, sizeof pem - 1, f);
    fclose(f);
    pem[n] = '\0';

    DWORD size = 0;
    if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, NULL, &size, NULL, NULL)) {
        fprintf(stderr, "trust_root: not a PEM certificate (%lu)\n", GetLastError());
        return 1;
    }
    BYTE* der = malloc(size);
    if (!der || !CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, der, &size, NULL, NULL)) {
        fprintf(stderr, "trust_root: cannot decode the certificate (%lu)\n", GetLastError());
        return 1;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store) {
        fprintf(stderr, "trust_root: cannot open the Root store (%lu)\n", GetLastError());
        return 1;
    }
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, size, CERT_STORE_ADD_REPLACE_EXISTING, NULL)) {
        fprintf(stderr, "trust_root: cannot add the certificate (%lu)\n", GetLastError());
        CertCloseStore(store, 0);
        return 1;
    }
    CertCloseStore(store, 0);
    free(der);
    printf("trusted\n");
    return 0;
}
