// Blake3Hasher against published-style vectors (input byte i is i % 251)
// in all three modes with extended output, plus split-independence.
#include "base/blake3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kestrum {
namespace {

// The first 32 bytes of "whats the Elephant and the Elephant's Child?".
constexpr char kKey[] = "whats the Elephant and the Eleph";
constexpr char kContext[] = "BLAKE3 2019-12-27 16:29:52 test vectors context";

struct Vector {
  size_t input_len;
  const char* hash;          // 131 bytes of output, hex
  const char* keyed_hash;    // 131 bytes, hex
  const char* derive_key;    // 131 bytes, hex
};

// Expected values produced by an independent BLAKE3 implementation.
const Vector kVectors[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"
         "e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a"
         "26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda"
         "7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421"
         "cce14d",
     "b442fabad93b8da3ad227f73f7d4243170512612a25918299aaac992cf7addab"
         "53820ebfedbc0c2a4fa846eb80c45804fc482159b4cca027d10a72c450e91335"
         "e71fecf898b721e2eccfc835c02925d4ab05dc1f6c4414c6a55733fb69c1bf64"
         "4d57110f95995433a3a327aa44c34845a259390d696c10d6da8af2e59ad98ea6"
         "ecd48b",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"
         "905630c8be290dfcf3e6842f13bddd573c098c3f17361f1f206b8cad9d088aa4"
         "a3f746752c6b0ce6a83b0da81d59649257cdf8eb3e9f7d4998e41021fac119de"
         "efb896224ac99f860011f73609e6e0e4540f93b273e56547dfd3aa1a035ba668"
         "9d89a0"},
    {1,
     "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"
         "c3a6cb8bf623e20cdb535f8d1a5ffb86342d9c0b64aca3bce1d31f60adfa137b"
         "358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886ba42f07fb138b"
         "b502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da78"
         "6545e5",
     "44d776dda65891b7da4ffadaed7c963518cb7947fe0b82ad7094d24bc1e18a7e"
         "f0973fd68dc73bf4081caee9a7cd2c8c3ba46b28c3734afa252e9bd473f8dc3c"
         "c8bd4d24afdd2d858601ed15b830a95874036e98de81be87879e7ef77bc28453"
         "da887e0e55f45b7f95a8f93f6ba1470f712f63ce409f29dc755fcfa293ad7ffb"
         "e180b4",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"
         "5827b91bf889b6b97c5477f535361caefca0b5d8c4746441c576171119331589"
         "50670f9aa8a05d791daae10ac683cbef8faf897c84e6114a59d2173c3f417023"
         "a35d6983f2c7dfa57e7fc559ad751dbfb9ffab39c2ef8c4aafebc9ae973a64f0"
         "c76551"},
    {1023,
     "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"
         "a182d27a591b05592b15607500e1e8dd56bc6c7fc063715b7a1d737df5bad333"
         "9c56778957d870eb9717b57ea3d9fb68d1b55127bba6a906a4a24bbd5acb2d12"
         "3a37b28f9e9a81bbaae360d58f85e5fc9d75f7c370a0cc09b6522d9c8d822f2f"
         "28f485",
     "cb9518f4050836c050b2f1d64eac1025fc4dc0d86537c2f9c50c06acc42b034f"
         "494004da107bb58edac96921302ef53c99f94acccfae02c35e82ed30c655ca2b"
         "adfefa46704c0486fe64e5affa48ddfaf170c758d2d4ff42cc21d041bea6b56e"
         "102b280950be7dbdb452e6336fd88fda854e918a0d4e2e7d62e6ee6ae1f12139"
         "b33470",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"
         "9c413264404661e9e4d955409dfe4ad3aa487871bcd454ed12abfe2c2b1eb775"
         "7588cf6cb18d2eccad49e018c0d0fec323bec82bf1644c6325717d13ea712e68"
         "40d3e6e730d35553f59eff5377a9c350bcc1556694b924b858f329c44ee64b88"
         "4ef00d"},
    {1024,
     "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"
         "1cf8107265ecdaf8505b95d8fcec83a98a6a96ea5109d2c179c47a387ffbb404"
         "756f6eeae7883b446b70ebb144527c2075ab8ab204c0086bb22b7c93d465efc5"
         "7f8d917f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9a"
         "fa684e",
     "b5bc59075de01dd8a4a47486e89d3281018e3842e96f9812bde20bfe2c25523a"
         "520f594c831e08f40da1c94631dceb4de6abd9ae69437fa00c4c84ee86f0e69e"
         "20e2beb2cf2d560c85c343a871066d89c9d7ddd6e750b4509615f0061fcd158c"
         "fd41c38daa17fb32330e6757decc4ebce68b8660e46f5674e706657267ebb512"
         "625a81",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"
         "6c23b601d3ddfb391e90d5c8eccdef4ae2a264bce9e612ba15e2bc9d654af148"
         "1b2e75dbabe615974f1070bba84d56853265a34330b4766f8e75edd1f4a16504"
         "76c10802f22b64bd3919d246ba20a17558bc51c199efdec67e80a227251808d8"
         "ce5bad"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"
         "f4c4a22b4b399155358a994e52bf255de60035742ec71bd08ac275a1b51cc6bf"
         "e332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e562"
         "7be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff1280"
         "0ab67a",
     "d6f15fa881e7eb62f76b3ec48d61ee8582b88ab47bfaf8fd5dd254f32a820e39"
         "184777e60fd458962f05e9aacf07d20be778012342d04baefa996b0ab7fbb4c7"
         "01398096ecb5bf758f7f9d1eac0ad4eaad78247f8f8c9354fd80d367654e51a8"
         "f3d66af63ea80f4bbec06b4c36c0a58c4d97566506f91ee8cc37fbeb9896d19c"
         "72c420",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"
         "5d31013a167509e9066273ab6e2123bc835b408b067d88f96addb550d96b6852"
         "dad38e320b9d940f86db74d398c770f462118b35d2724efa13da97194491d96d"
         "d37c3c09cbef665953f2ee85ec83d88b88d11547a6f911c8217cca46defa2751"
         "e7f3ad"},
    {2048,
     "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"
         "9a60bf80001410ec9eea6698cd537939fad4749edd484cb541aced55cd9bf547"
         "64d063f23f6f1e32e12958ba5cfeb1bf618ad094266d4fc3c968c2088f677454"
         "c288c67ba0dba337b9d91c7e1ba586dc9a5bc2d5e90c14f53a8863ac75655461"
         "cea8f9",
     "e235f4086bc86bc3f9b4dea341776afba40a725a50d118b8ec92cfda1401a465"
         "815c53ac1218bd76806bd83298abb712555413b221a1a0b1313e566fdb83246e"
         "ff4fbd9018b43a5c36a9f245efa1a619190054e4599388fb63888ae46e74498c"
         "df9ccde2903363f5a3e56ef3b4320ffa83d423c11246c657c10242dc7a9204fb"
         "deb94a",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"
         "e2c11a1ebffcea4d80447867b61badb1383d842d4e79645d48dd82ccba290769"
         "caa7af8eaa1bd78a2a5e6e94fbdab78d9c7b74e894879f6a515257ccf6f95056"
         "f4e25390f24f6b35ffbb74b766202569b1d797f2d4bd9d17524c720107f985f4"
         "ddc583"},
    {2049,
     "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"
         "96de31d71d74103403822a2e0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783"
         "aae98764ca468962b5c2ec92f0c74eb5448d519713e09413719431c802f948dd"
         "5d90425a4ecdadece9eb178d80f26efccae630734dff63340285adec2aed3b51"
         "073ad3",
     "5b4d65c0ad16cd95ac89c6ef48f3e2ba2dba951e7352c7b09ddbfceba3197e91"
         "f2e22942360595895ae40e6c7888c09d0dc5178890f77918041cedb83872d1c8"
         "41d7d3824bd5d5dc0300a4e71df21a68757cab0ca30b64b1752a1f8119c25539"
         "23972b3b2d0141fb67d46d21fccf57a3c312e1b1a8fddfd7d6263c30977ee76c"
         "ec11e6",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf273"
         "16d8e9e79081a80b046b60f6a263616f33ca464bd78d79fa18200d06c7fc9bff"
         "d808cc4755277a7d5e09da0f29ed150f6537ea9bed946227ff184cc66a72a5f8"
         "c1e4bd8b04e81cf40fe6dc4427ad5678311a61f4ffc39d195589bdbc670f63ae"
         "70f4b6"},
    {3072,
     "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"
         "9a3f6b0b978d6608335c09dc94ccf682f9951cdfc501bfe47b9c9189a6fc7b40"
         "4d120258506341a6d802857322fbd20d3e5dae05b95c88793fa83db1cb08e7d8"
         "008d1599b6209d78336e24839724c191b2a52a80448306e0daa84a3fdb566661"
         "a37e11",
     "58fe3512c290b063d33b1afc255b4a8ad0346f45b3e69cc035c573c1d9a10f57"
         "b72d7ad4e02a03497ed23ae37f940e7b5a435143e8a2f3582f6d79758dc58642"
         "b7d8be9cacda033688ab47a001c8d790b179728e574f22cd0bc1f107c518bc39"
         "ab14af24978fadd05258f7dba34b4fcaf45532a49f9f6d280c4171f16fe7bd6c"
         "df610d",
     "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b"
         "3604131bbd6e3ba573b6dd682fa0a63e5b165d39fc43a625d00207607a2bfeb6"
         "5ff1d29292152e26b298868e3b87be95d6458f6f2ce6118437b632415abe6ad5"
         "22874bcd79e4030a5e7bad2efa90a7a7c67e93f0a18fb28369d0a9329ab5c241"
         "34ccb0"},
    {3073,
     "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"
         "9a27ae3b79d68d89da9bf25bc27139ae65a324918a5f9b7828181e52cf373c84"
         "f35b639b7fccbb985b6f2fa56aea0c18f531203497b8bbd3a07ceb5926f1cab7"
         "4d14bd66486d9a91eba99059a98bd1cd25876b2af5a76c3e9eed554ed72ea952"
         "b603bf",
     "7606f7973a7239ce347550ba5300666b9d3cffa7a0005a216ed0520a52aa87d8"
         "6e11beece36922efcf952324aadd03157103df93b399921d7b16f07e96c404b2"
         "55a56910e69c2fb766688d8d291c39991e1ea112b7af5942579cb85e0cfd4531"
         "dd4d9d52c0cacc9a9809dacaef54a193a90351a6246ebbfe46bc4abd8072249b"
         "54d9c2",
     "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081"
         "576288e552647a9d86481c2cae75c2dd4e7c5195fb9ada1ef50e9c5098c249d7"
         "43929191441301c69e1f48505a4305ec1778450ee48b8e69dc23a25960fe3307"
         "0ea549119599760a8a2d28aeca06b8c5e9ba58bc19e11fe57b6ee98aa44b2a8e"
         "6b14a5"},
    {4096,
     "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"
         "0289e9409ddb1b99768eafe1623da896faf7e1114bebeadc1be30829b6f8af70"
         "7d85c298f4f0ff4d9438aef948335612ae921e76d411c3a9111df62d27eaf871"
         "959ae0062b5492a0feb98ef3ed4af277f5395172dbe5c311918ea0074ce00364"
         "54f620",
     "e3d7a70f1f97319ff68c6e1ba0c863be6ebe6e8077a419a76197661e9966a37e"
         "a56c29347a0fbe1c8cedfe81440ff3ffc5f4b392bbb2e32e5dfca56526250944"
         "d38ea249fe5eecdcdc708345836f062445ab45aa97ae01738203916bbabeee4f"
         "000578daf9e7ff5aaa35c6f2ffc6ae5f5813d944cfac0caba60494a549fd6b74"
         "1bed93",
     "1e0d7f3db8c414c97c6307cbda6cd27ac3b030949da8e23be1a1a924ad2f25b9"
         "d78038f7b198596c6cc4a9ccf93223c08722d684f240ff6569075ed81591fd93"
         "f9fff1110b3a75bc67e426012e5588959cc5a4c192173a03c00731cf84544f65"
         "a2fb9378989f72e9694a6a394a8a30997c2e67f95a504e631cd2c5f552460247"
         "61b245"},
    {4097,
     "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"
         "05f91b0b5600a11251652eacfa9497b31cd3c409ce2e45cfe6c0a016967316c4"
         "26bd26f619eab5d70af9a418b845c608840390f361630bd497b1ab4401931635"
         "7c61dbe091ce72fc16dc340ac3d6e009e050b3adac4b5b2c92e722cffdc46501"
         "531956",
     "51474381f59c3d611a0e14834b423d886518bb868927f3b579f194394208e08b"
         "323764689499ddd5bb0e20a855d25b10c72db0f87d04dace074c9940e4aed9a1"
         "a7d80345285dc68d24d123e8c53b623bea100269403512681268d48a7006fbad"
         "e5229bd6f2d403e01c42884953a424af78d8b85d7a61e1f8dbc7f84c43f01be6"
         "1c14d7",
     "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8"
         "a897f66a400fed9198fd61dd2d58d382458e64e100128075fc54b860934e8de2"
         "e84170734b06e1d212a117100820dbc48292d148afa50567b8b84b1ec336ae10"
         "d40c8c975a624996e12de31abbe135d9d159375739c333798a80c64ae895e51e"
         "22f3ad"},
    {5120,
     "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"
         "acc61c8fdc114a2010ce8038c853e121e1544985133fccdd0a2d507e8e615e61"
         "1e9a0ba4f47915f49e53d721816a9198e8b30f12d20ec3689989175f1bf7a300"
         "eee0d9321fad8da232ece6efb8e9fd81b42ad161f6b9550a069e66b11b40487a"
         "5f5059",
     "558f8c6b5111f80e10e47af35120062102c5a462f349bb0287fa46ba42fa0332"
         "1c1f48b6159ce5b68cedb2d92e49ff64fa6aca4c0b57e6129fad255489adcd78"
         "f077b3bbb1db52d88a8588171ed64e86ecdc164fb9459dfb23c931e792ef5dfa"
         "aa3aedfa6a4cd234a7c7fd8b14668bb20f32f271d80da6f3746e691e36f34341"
         "76ec17",
     "7a7acac8a02adcf3038d74cdd1d34527de8a0fcc0ee3399d1262397ce5817f60"
         "55d0cefd84d9d57fe792d65a278fd20384ac6c30fdb340092f1a74a92ace99c4"
         "82b28f0fc0ef3b923e56ade20c6dba47e49227166251337d80a037e987ad3a7f"
         "728b5ab6dfafd6e2ab1bd583a95d9c895ba9c2422c24ea0f62961f0dca45cad4"
         "7bfa0d"},
    {5121,
     "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"
         "96adaab0613a6146cdaabe498c3a94e529d3fc1da2bd08edf54ed64d40dcd677"
         "7647eac51d8277d70219a9694334a68bc8f0f23e20b0ff70ada6f844542dfa32"
         "cd4204ca1846ef76d811cdb296f65e260227f477aa7aa008bac878f72257484f"
         "2b6c95",
     "22fd783761e9569978c8272f54c56b49fefee59f324ee322942fb762f01c5cd4"
         "c65b61829cfae80699af7236188adbc865616e4877760724513e5b6971b7a0be"
         "5956980d4f97fe191304dccc5f6b3a73c618d135f065d6e5d53dd220a6594b55"
         "96e2277934bddcba229ffe524716afe35f6a49b75189f035568f4c3df673623f"
         "ef55b2",
     "b07f01e518e702f7ccb44a267e9e112d403a7b3f4883a47ffbed4b48339b3c34"
         "1a0add0ac032ab5aaea1e4e5b004707ec5681ae0fcbe3796974c0b1cf31a1947"
         "40c14519273eedaabec832e8a784b6e7cfc2c5952677e6c3f2c3914454082d7e"
         "b1ce1766ac7d75a4d3001fc89544dd46b5147382240d689bbbaefc359fb6ae30"
         "263165"},
    {6144,
     "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"
         "4d742022da6fdda444ebc384b04a54c3ac5839b49da7d39f6d8a9db03deab32a"
         "ade156c1c0311e9b3435cde0ddba0dce7b26a376cad121294b689193508dd631"
         "51603c6ddb866ad16c2ee41585d1633a2cea093bea714f4c5d6b903522045b20"
         "395c83",
     "521472082389ee6571dee1bf31c8cb317619ba164207cafb337b1df030a49442"
         "0bab52b52613bd94a181382d8323d47333bb3342980f66f39221bedaed5d70f1"
         "61a2187de9931a955fc914010ed97ce172641f393ccbadf49fe1eefe32f50398"
         "38d92b340867da302f621459c85ed59a40c57a21908d8c9011497f8bcfcbd752"
         "75bde5",
     "2a95beae63ddce523762355cf4b9c1d8f131465780a391286a5d01abb5683a15"
         "97099e3c6488aab6c48f3c15dbe1942d21dbcdc12115d19a8b8465fb54e90533"
         "23a9178e4275647f1a9927f6439e52b7031a0b465c861a3fc531527f7758b2b8"
         "88cf2f20582e9e2c593709c0a44f9c6e0f8b963994882ea4168827823eef1f64"
         "169fef"},
    {6145,
     "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"
         "18a2cfdd73c6e39dd75ce7c1c6e3ef238fd54465f053b25d21044ccb2093beb0"
         "15015532b108313b5829c3621ce324b8e14229091b7c93f32db2e4e63126a377"
         "d2a63a3597997d4f1cba59309cb4af240ba70cebff9a23d5e3ff0cdae2cfd54e"
         "070022",
     "c89abd135c47762b6786658f1ddb35791f9436d2cc1f41e77a110038946bb32a"
         "e5d847bb30e94d041bc309dfab2041c93477414e7990c019fe80581899be978b"
         "f578439af9693d3ccc9531928b75762cf73514e5d08bf1fce0c3d53e2c2d8b4e"
         "bf149c843e8743c6bfcfc4bad0c1df7aac4159c2663269d3690b966a38adfedf"
         "78da9c",
     "379bcc61d0051dd489f686c13de00d5b14c505245103dc040d9e4dd1facab8e5"
         "114493d029bdbd295aaa744a59e31f35c7f52dba9c3642f773dd0b4262a9980a"
         "2aef811697e1305d37ba9d8b6d850ef07fe41108993180cf779aeece363704c7"
         "6483458603bbeeb693cffbbe5588d1f3535dcad888893e53d977424bb7072015"
         "69a8d2"},
    {7168,
     "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"
         "5707c321c83361793b9af62a40f43b523df1c8633cecb4cd14d00bdc79c78fca"
         "5165b863893f6d38b02ff7236c5a9a8ad2dba87d24c547cab046c29fc5bc1ed1"
         "42e1de4763613bb162a5a538e6ef05ed05199d751f9eb58d332791b8d73fb74e"
         "4fce95",
     "5371d4e861d9e133e48c6a66ab55727ccbcf54e885b8fe3f7d17beaf1e92caba"
         "5765becce85cb320b918dca7ccf10585a13c5673411956565d0fbe8a19089591"
         "a3f440637cce00ef40865b8131525b64cce87b07d20eb46c047bb1558e29c9ea"
         "1ae042cfee623e67aa839d3bfac58f9b5355da61e188136693e9630ebefe122d"
         "751cac",
     "11c37a112765370c94a51415d0d651190c288566e295d505defdad895dae2237"
         "30d5a5175a38841693020669c7638f40b9bc1f9f39cf98bda7a5b54ae24218a8"
         "00a2116b34665aa95d846d97ea988bfcb53dd9c055d588fa21ba78996776ea6c"
         "40bc428b53c62b5f3ccf200f647a5aae8067f0ea1976391fcc72af1945100e2a"
         "6dcb88"},
    {7169,
     "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"
         "98a8b20534be1ca9eb2ae2df3fae2ea60e48c6fb0b850b1385b5de0fe460dbe9"
         "d9f9b0d8db4435da75c601156df9d047f4ede008732eb17adc05d96180f8a735"
         "48522840779e6062d643b79478a6e8dbce68927f36ebf676ffa7d72d5f68f050"
         "b119c8",
     "b5d7d9c0997cda3774204b58acd79ae1ca6a37519f98d616286e8977e43adc61"
         "ca22d3595ae7796aaa743f3fad53f58b500366647070747e63f1492e9a35df49"
         "c2e8b283b151d776724d03793091f1e15633aad94a918fc629761b2c292a045c"
         "dbbf8a7dbc290c1302b1ac216a97d877f839469547d6a1ca08563035ef2c7c0a"
         "2450a0",
     "554b0a5efea9ef183f2f9b931b7497995d9eb26f5c5c6dad2b97d62fc5ac31d9"
         "9b20652c016d88ba2a611bbd761668d5eda3e568e940faae24b0d9991c3bd25a"
         "65f770b89fdcadabcb3d1a9c1cb63e69721cacf1ae69fefdcef1e3ef41bc5312"
         "ccc17222199e47a26552c6adc460cf47a72319cb5039369d0060eaea59d6c651"
         "30f1dd"},
    {8192,
     "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"
         "5fe51a27db045a567c1ad51be5aa34c01c6651c4d9b5b5ac5d0fd58cf18dd61a"
         "47778566b797a8c67df7b1d60b97b19288d2d877bb2df417ace009dcb0241ca1"
         "257d62712b6a4043b4ff33f690d849da91ea3bf711ed583cb7b7a7da2839ba71"
         "309bbf",
     "bf2310b9ccaa6b9e9d8b43798a474e118ea828c0b7d3ecf10dddce1fbb9994b6"
         "ea22278180945bf9bb708920e9bd0d584a60d7717f6a0044329ebe6be52ae006"
         "245bf2e41c00e01e63d1069a92c3ee98d26f7ab9ecf54413cc645690754ed05a"
         "c287bdc1c6a2cdb442d5f54e37d9f12ea8d4632b75c504c4eb847eba26dd2120"
         "6088b8",
     "ad01d7ae4ad059b0d33baa3c01319dcf8088094d0359e5fd45d6aeaa8b2d0c3d"
         "4c9e58958553513b67f84f8eac653aeeb02ae1d5672dcecf91cd9985a0e67f45"
         "01910ecba25555395427ccc7241d70dc21c190e2aadee875e5aae6bf1912837e"
         "53411dabf7a56cbf8e4fb780432b0d7fe6cec45024a0788cf5874616407757e9"
         "e6bef7"},
    {8193,
     "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"
         "b2282aa69be089359ea1154b9a9286c4a56af4de975a9aa4a5c497654914d279"
         "bea60bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78b4e2ad04e158e375"
         "c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f"
         "4e1ff6",
     "ef4c1304348c55d4f830db1fb806da8a2eac0b1388054150a463fdd11b917353"
         "9ca9a7db1c7abb0e6358378498c38d210bebc6ca5764069a715167c874c80aad"
         "1da325926b73188e11175e7c4ae44a2195eafdffdf2c3557091c0be75ee24f46"
         "16c995c72ef3311565fc12c53cb50240f86085b7daa629c8bde15cc4eccbb01c"
         "5f4d53",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1"
         "2f20a01d6d622edf3de026a4db4e4526225debb93c1237934d71c7340bb59161"
         "58cbdafe9ac3225476b6ab57a12357db3abbad7a26c6e66290e44034fb08a20a"
         "8d0ec264f309994d2810c49cfba6989d7abb095897459f5425adb48aba07c5fb"
         "3c83c0"},
    {16384,
     "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"
         "9d764c270176e53e97bdffa58d549073f2c660be0e81293767ed4e4929f9ad34"
         "bbb39a529334c57c4a381ffd2a6d4bfdbf1482651b172aa883cc13408fa67758"
         "a3e47503f93f87720a3177325f7823251b85275f64636a8f1d599c2e49722f42"
         "e93893",
     "c22d91d536f339d59f435d17bd36482320dea07a1d2492b8d24a36f3a0e60edf"
         "cfa02449456cef2b31d8058713af38cce756380acec7c21824baa6af11e938ad"
         "c262cef76b50d8a4a00ccba80addebe14b3af2804785078547334eb4c770f036"
         "bca70bb89f79a1dcbd6120018238c2d6cdc9b65b9b96ab3a14be7be9067df0a5"
         "1e93c8",
     "160e18b5878cd0df1c3af85eb25a0db5344d43a6fbd7a8ef4ed98d0714c3f7e1"
         "60dc0b1f09caa35f2f417b9ef309dfe5ebd67f4c9507995a531374d099cf8ae3"
         "17542e885ec6f589378864d3ea98716b3bbb65ef4ab5e0ab5bb298a501f19a41"
         "ec19af84a5e6b428ecd813b1a47ed91c9657c3fba11c406bc316768b58f6802c"
         "9e9b57"},
    {31744,
     "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"
         "860cc51f2b0c28a7b77304bd55fe73af663c02d3f52ea053ba43431ca5bab7bf"
         "ea2f5e9d7121770d88f70ae9649ea713087d1914f7f312147e247f87eb2d4ffe"
         "f0ac978bf7b6579d57d533355aa20b8b77b13fd09748728a5cc327a8ec470f40"
         "13226f",
     "540396dcf06338acc6e6d1ed4a4687d28910eb0fb678dab28051ada5480067eb"
         "0bd4f337c01d447e2d785185f233a06080113e3403ef6e38c69b557c0902497d"
         "486e3de37b890e23b6de19ce7f2756e68481954bbfe6cf013a16cac5755c9723"
         "eb2a3e20c4da707508533ad4bc874feeedcda0bfee6df3bc8f57e17dbf014af1"
         "595ef9",
     "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e"
         "9759adeb797a3fbf771b1bcea30150a020e317982bf0d6e7d14dd9f064bc1102"
         "5c25f31e81bd78a921db0174f03dd481d30e93fd8e90f8b2fee209f849f2d2a5"
         "2f31719a490fb0ba7aea1e09814ee912eba111a9fde9d5c274185f7bae8ba85d"
         "300a2b"},
    {102400,
     "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"
         "e01c59dab908c04c3342b816941a26d69c2605ebee5ec5291cc55e15b76146e6"
         "745f0601156c3596cb75065a9c57f35585a52e1ac70f69131c23d611ce11ee4a"
         "b1ec2c009012d236648e77be9295dd0426f29b764d65de58eb7d01dd42248204"
         "f45f8e",
     "c78089078b60ff51c0c0da2b913ba853a83f5c8eadc388ecd0fd617584355f18"
         "1ad8d08ab191fc7e38f1f97da4a0cac294edc73787dc7b02edfb38afd3540646"
         "cc52b4465731ab17a0f5e1c7fd81276c83c8ac922d05db5a30b8084c5c09e243"
         "421d74a2323ed226124f86123a4cc889b476893985b2828eba626e0b8692b8d2"
         "9ca9c7",
     "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6"
         "d83a3e041bc3a48df2879f4a0a3ed40e7c961c73eff740f3117a0504c2dff478"
         "6d44fb17f1549eb0ba585e40ec29bf7732f0b7e286ff8acddc4cb1e23b87ff5d"
         "824a986458dcc6a04ac83969b80637562953df51ed1a7e90a7926924d2763778"
         "be8560"},
};

std::vector<uint8_t> pattern_input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

Blake3Key test_key() {
  Blake3Key k;
  static_assert(sizeof(kKey) - 1 == kBlake3KeyLen);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(kKey[i]);
  return k;
}

std::string xof_hex(const Blake3Hasher& h, size_t n) {
  std::vector<uint8_t> out(n);
  h.finalize_xof(out);
  return to_hex(out);
}

enum class Mode { kHash, kKeyed, kDerive };

Blake3Hasher make_hasher(Mode mode) {
  switch (mode) {
    case Mode::kHash: return Blake3Hasher();
    case Mode::kKeyed: return Blake3Hasher::keyed(test_key());
    case Mode::kDerive: return Blake3Hasher::derive_key(kContext);
  }
  return Blake3Hasher();
}

const char* expected(const Vector& v, Mode mode) {
  switch (mode) {
    case Mode::kHash: return v.hash;
    case Mode::kKeyed: return v.keyed_hash;
    case Mode::kDerive: return v.derive_key;
  }
  return "";
}

constexpr Mode kModes[] = {Mode::kHash, Mode::kKeyed, Mode::kDerive};

TEST(Blake3Test, MatchesVectorsInAllModes) {
  for (const Vector& v : kVectors) {
    std::vector<uint8_t> input = pattern_input(v.input_len);
    for (Mode mode : kModes) {
      SCOPED_TRACE(testing::Message() << "len=" << v.input_len
                                      << " mode=" << static_cast<int>(mode));
      std::string want = expected(v, mode);
      ASSERT_EQ(want.size(), 262u);
      Blake3Hasher h = make_hasher(mode);
      h.update(input);
      // Extended output, its every prefix, and the 32-byte digest agree.
      EXPECT_EQ(xof_hex(h, 131), want);
      EXPECT_EQ(xof_hex(h, 65), want.substr(0, 130));
      EXPECT_EQ(xof_hex(h, 1), want.substr(0, 2));
      EXPECT_EQ(to_hex(h.finalize()), want.substr(0, 64));
      if (mode == Mode::kHash) {
        EXPECT_EQ(to_hex(blake3(input)), want.substr(0, 64));
      }
    }
  }
}

TEST(Blake3Test, ByteAtATimeMatchesVectors) {
  for (const Vector& v : kVectors) {
    if (v.input_len > 8193) continue;
    std::vector<uint8_t> input = pattern_input(v.input_len);
    for (Mode mode : kModes) {
      SCOPED_TRACE(testing::Message() << "len=" << v.input_len
                                      << " mode=" << static_cast<int>(mode));
      Blake3Hasher h = make_hasher(mode);
      for (uint8_t b : input) h.update(std::span<const uint8_t>(&b, 1));
      EXPECT_EQ(xof_hex(h, 131), expected(v, mode));
    }
  }
}

// Random splits, including empty updates and splits on and around block and
// chunk boundaries, give the one-shot result.
TEST(Blake3Test, RandomSplitsGiveSameDigest) {
  std::mt19937_64 rng(12345);
  const std::vector<uint8_t> input = pattern_input(102400);
  const size_t lengths[] = {0,    1,    63,   64,   65,    1023,  1024,
                            1025, 2047, 2048, 2049, 4096,  5000,  8193,
                            16384, 16385, 33792, 65537, 102400};
  for (Mode mode : kModes) {
    for (size_t n : lengths) {
      std::span<const uint8_t> data(input.data(), n);
      Blake3Hasher whole = make_hasher(mode);
      whole.update(data);
      const std::string want = xof_hex(whole, 100);
      for (int trial = 0; trial < 8; ++trial) {
        Blake3Hasher h = make_hasher(mode);
        size_t pos = 0;
        while (pos < n) {
          size_t step;
          switch (rng() % 4) {
            case 0: step = 0; break;
            case 1: step = rng() % 70; break;
            case 2: step = 1024 - (pos % 1024); break;  // to a chunk boundary
            default: step = rng() % 5000; break;
          }
          step = std::min(step, n - pos);
          h.update(data.subspan(pos, step));
          pos += step;
        }
        EXPECT_EQ(xof_hex(h, 100), want)
            << "len=" << n << " trial=" << trial;
      }
    }
  }
}

TEST(Blake3Test, FinalizeDoesNotConsumeAndResetRestarts) {
  const std::vector<uint8_t> input = pattern_input(3000);
  std::span<const uint8_t> data(input);
  Blake3Hasher h;
  h.update(data.first(1500));
  Blake3Digest mid = h.finalize();
  EXPECT_EQ(mid, blake3(data.first(1500)));
  h.update(data.subspan(1500));
  EXPECT_EQ(h.finalize(), blake3(data));

  Blake3Hasher fork = h;  // copies fork the hash
  fork.update(std::string_view("x"));
  EXPECT_NE(fork.finalize(), h.finalize());

  h.reset();
  EXPECT_EQ(h.finalize(), blake3(std::span<const uint8_t>()));

  Blake3Hasher k = Blake3Hasher::keyed(test_key());
  k.update(data);
  k.reset();
  Blake3Hasher fresh = Blake3Hasher::keyed(test_key());
  EXPECT_EQ(k.finalize(), fresh.finalize());  // reset keeps the key
}

TEST(Blake3Test, LongOutputAndTextOverloads) {
  // An extended output that spans many 64-byte output blocks: every prefix
  // length agrees with the longest output.
  Blake3Hasher h;
  h.update(std::string_view("abc"));
  std::vector<uint8_t> big(1000);
  h.finalize_xof(big);
  for (size_t n : {0u, 31u, 32u, 33u, 64u, 127u, 128u, 999u}) {
    std::vector<uint8_t> out(n);
    h.finalize_xof(out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), big.begin())) << n;
  }
  EXPECT_EQ(to_hex(blake3(std::string_view("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(to_hex(std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

}  // namespace
}  // namespace kestrum
